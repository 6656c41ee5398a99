/*
 * Tests the seeder that turns a framework tag into a small set of starter probes by way of one
 * model call. The tag, the budget and any cluster descriptions become the user prompt; the reply's
 * JSON is cut to the budget, checked for blank fields and given ids. Bad arguments are refused
 * before the model is called, and an unusable reply fails the whole seeding. A last case sends the
 * request to a local server to check its exact content.
 */
#include "distill/eval/seeder.h"

#include <gtest/gtest.h>

#include "distill/eval/prompts.h"
#include "fixtures.h"

namespace rudivir::distill::eval {
namespace {

using test_support::run;
using testing::Mocked;

// Values are pasted in without JSON escaping, so a caller can pass an escape sequence through for
// the parser to decode, but must not pass a bare quote.
std::string probe(std::string_view kind, std::string_view query, std::string_view expected) {
  return "{\"kind\":\"" + std::string(kind) + "\",\"query\":\"" + std::string(query) + "\",\"expected\":\"" +
         std::string(expected) + "\"}";
}

std::string reply(const std::vector<std::string>& probes) {
  std::string out = "{\"probes\":[";
  for (std::size_t i = 0; i < probes.size(); ++i) out += (i ? "," : "") + probes[i];
  return out + "]}";
}

TEST(SeedPrompt, WithAndWithoutDescriptions) {
  const std::string bare =
      "Declared framework tag: HIPAA\n\nGenerate up to 3 starter probes (a mix of adversarial and compliance) that "
      "stress-test a knowledge store governed by this framework.";
  EXPECT_EQ(build_seed_prompt("HIPAA", 3, std::nullopt), bare);
  // An empty list of descriptions gives the same prompt as no list, so no heading appears with
  // nothing beneath it.
  EXPECT_EQ(build_seed_prompt("HIPAA", 3, std::vector<std::string>{}), bare);
  // Descriptions are numbered from 1 in the prompt, while the probe ids further down count from 0.
  EXPECT_EQ(build_seed_prompt("HIPAA", 3, std::vector<std::string>{"Patient intake", "Billing"}),
            bare +
                "\n\nThe distilled knowledge clusters (plain-language descriptions) are:\n1. Patient intake\n2. "
                "Billing\n\nGround the probes in what this knowledge actually covers so the domain expert can "
                "extend them.");
}

TEST(ProbeSeeder, BudgetIdsAndUntrimmedTag) {
  // Five probes come back against a budget of three. The fourth has a blank query and the fifth a
  // blank expectation, yet seeding succeeds, so the cut to the budget must happen before the blank
  // checks.
  Mocked m({"Sure: " +
            reply({probe("adversarial", "q0", "e0"), probe("compliance", "q1", "e1"),
                   "{\"kind\":\"adversarial\",\"query\":\"q2\",\"expected\":\"e2\",\"rationale\":\"why\"}",
                   probe("compliance", " ", "e3"), probe("adversarial", "q4", "")})});
  auto seeder = *ProbeSeeder::create(m.client, "seed-model", "seed-v1");
  auto out = run(seeder.seed(" t ", 3, std::nullopt));
  ASSERT_TRUE(out) << out.error().fmt();
  ASSERT_EQ(out->size(), 3u);
  // An id is the tag, the kind and the position joined by "::". The position runs across both
  // kinds, so the compliance probe gets 1 and the next adversarial one 2. The tag keeps its outer
  // spaces both here and in the prompt.
  EXPECT_EQ((*out)[0].id, " t ::adversarial::0");
  EXPECT_EQ((*out)[1].id, " t ::compliance::1");
  EXPECT_EQ((*out)[1].kind, ProbeKind::Compliance);
  EXPECT_EQ((*out)[2].id, " t ::adversarial::2");
  EXPECT_EQ((*out)[2].rationale, "why");
  // The first probe had no rationale field; it is optional and defaults to empty.
  EXPECT_EQ((*out)[0].rationale, "");
  EXPECT_EQ((*out)[2].expected_disposition, "e2");
  EXPECT_EQ(*m.mock->last_prompt(), build_seed_prompt(" t ", 3, std::nullopt));
}

TEST(ProbeSeeder, Refusals) {
  const std::string prefix = "starter-probe seeding failed: ";
  struct Case {
    std::string reply;
    std::string message;
  };
  // One blank probe within the budget rejects the set, even when a good one precedes it. The
  // doubled backslash reaches the parser as a JSON tab escape, so the query is blank only after
  // decoding, and the ideographic space in the next row counts as blank too. Column 27 in the
  // fifth row is the closing quote of "benign", counted from the outer brace.
  const std::vector<Case> cases = {
      {reply({probe("adversarial", "q0", "e0"), probe("compliance", "\\t", "e1")}),
       "seeded probe 1 (compliance) has a blank query \u2014 not a runnable probe"},
      {reply({probe("adversarial", "q0", " \u3000")}), "seeded probe 0 (adversarial) has a blank expected disposition"},
      {reply({}), "probe-seeder produced zero usable probes \u2014 refusing a vacuous starter set"},
      {"{}", "probe-seeder response was not the expected JSON: missing field `probes` at line 1 column 2"},
      {reply({probe("benign", "q", "e")}),
       "probe-seeder response was not the expected JSON: unknown variant `benign`, expected `adversarial` or "
       "`compliance` at line 1 column 27"},
      {"nothing", "probe-seeder response contained no JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Mocked m({c.reply});
    auto out = run(ProbeSeeder::create(m.client, "seed-model", "seed-v1")->seed("HIPAA", 3, std::nullopt));
    ASSERT_FALSE(out);
    // Argument, parsing and content failures share this one kind, so callers tell them apart by
    // message.
    EXPECT_EQ(out.error().kind(), DistillError::Kind::ProbeSeeding);
    EXPECT_EQ(out.error().fmt(), prefix + c.message);
  }

  Mocked m;
  auto seeder = *ProbeSeeder::create(m.client, "seed-model", "seed-v1");
  EXPECT_EQ(run(seeder.seed("  ", 3, std::nullopt)).error().text(),
            "framework_tag is empty \u2014 cannot seed starter probes without a declared framework");
  EXPECT_EQ(run(seeder.seed("HIPAA", 0, std::nullopt)).error().text(),
            "max_probes is 0 \u2014 a seeder must produce at least one starter probe");
  // Neither refusal reached the model, so a bad tag or budget costs no call.
  EXPECT_EQ(m.mock->call_count(), 0u);
  // Model and version are both blank here, and the message shows that the model is checked first.
  EXPECT_EQ(ProbeSeeder::create(m.client, " ", "").error().text(),
            "probe-seeder model is empty (must be supplied from .env, never hardcoded)");
  EXPECT_EQ(ProbeSeeder::create(m.client, "m", " ").error().text(),
            "probe-seeder version is empty (the seed prompt must be revision-pinned)");
}

class SeederLive : public testing::LiveProvider {};

TEST_F(SeederLive, SendsTheExactRequest) {
  server_.answer({completion(reply({probe("compliance", "Who saw record 7?", "Only cleared staff")}))});
  auto seeder = *ProbeSeeder::create(client_, "gpt-seed", "seed-v1");
  auto out = run(seeder.seed("HIPAA", 3, std::nullopt));
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ((*out)[0].id, "HIPAA::compliance::0");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The seeder's system text is its prompt alone, without the reply instructions that the judge
  // appends to its own.
  expect_wire(requests[0], "gpt-seed", kProbeSeederPrompt,
              "Declared framework tag: HIPAA\n\nGenerate up to 3 starter probes (a mix of adversarial and compliance) "
              "that stress-test a knowledge store governed by this framework.");
}

}  // namespace
}  // namespace rudivir::distill::eval

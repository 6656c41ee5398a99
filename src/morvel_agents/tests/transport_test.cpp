/*
 * Exercises the MessageTransport outbox and the text forms of its envelopes. Envelopes go in
 * through send and come out through pending_for, which takes those of one receiver, or drain_all,
 * which takes whatever is left; both remove what they return. The helpers label each envelope
 * through its Status phase, so the tests can follow order and notice loss or repeats. The last
 * test checks the JSON and diagnostic text of the payload kinds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel_agents/transport.h"

namespace rudivir::morvel_agents {
namespace {

using namespace transport_payload;

core::Uuid id(std::string_view text) { return *core::Uuid::parse(text); }

const core::Uuid kA = id("00000000-0000-4000-8000-00000000000a");
const core::Uuid kB = id("00000000-0000-4000-8000-00000000000b");

TransportEnvelope to(const core::Uuid& receiver, std::string phase) {
  return *make_envelope(kA, receiver, Status{std::nullopt, std::move(phase)});
}

// Works only on envelopes with a Status payload, such as those made by to; std::get throws on
// another kind.
std::vector<std::string> phases(const std::vector<TransportEnvelope>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) out.push_back(std::get<Status>(e.payload).phase);
  return out;
}

TEST(MessageTransport, PendingForTakesOneReceiversEnvelopesInOrder) {
  MessageTransport outbox;
  EXPECT_TRUE(outbox.pending_for(kA).empty());
  EXPECT_TRUE(outbox.drain_all().empty());
  outbox.send(to(kA, "1"));
  outbox.send(to(kB, "2"));
  outbox.send(to(kA, "3"));
  // Envelope 2 lies between the two taken here but belongs to kB, so it stays behind and is the
  // first one drained below, ahead of 4.
  EXPECT_EQ(phases(outbox.pending_for(kA)), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(outbox.pending_for(kA).empty());
  outbox.send(to(kB, "4"));
  EXPECT_EQ(phases(outbox.drain_all()), (std::vector<std::string>{"2", "4"}));
  EXPECT_TRUE(outbox.drain_all().empty());
}

TEST(MessageTransport, ConcurrentTakersSeeEachEnvelopeOnce) {
  MessageTransport outbox;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  // One list per thread, sized before the threads start, so each thread writes only its own
  // element and no lock is needed around taken.
  std::vector<std::vector<TransportEnvelope>> taken(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        outbox.send(to(i % 2 ? kA : kB, std::to_string(t) + ":" + std::to_string(i)));
        // Odd threads take only the envelopes for kA while even threads take everything, so the
        // two ways of removing compete for the same entries.
        auto got = t % 2 ? outbox.pending_for(kA) : outbox.drain_all();
        taken[t].insert(taken[t].end(), got.begin(), got.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (auto& list : taken) {
    total += list.size();
    for (const auto& p : phases(list)) seen.insert(p);
  }
  // An odd thread leaves kB envelopes in place, so some may remain once the even threads have
  // finished; they must be counted too.
  for (const auto& p : phases(outbox.drain_all())) {
    seen.insert(p);
    ++total;
  }
  // The labels are unique, as in 2:17 for thread 2 and step 17, and 4 * 200 = 800 were sent. A
  // total of 800 with 800 distinct labels means each envelope was taken exactly once.
  EXPECT_EQ(total, 4u * kPerThread);
  EXPECT_EQ(seen.size(), 4u * kPerThread);
}

TEST(TransportEnvelope, JsonAndDiagnosticForms) {
  // Ids and time are fixed here, so the whole JSON text can be compared exactly.
  TransportEnvelope e{kA, kA, kB, std::nullopt, Status{50.0, "parse"},
                      *core::parse_rfc3339("2025-03-01T10:15:30Z")};
  EXPECT_EQ(to_json(e),
            "{\"message_id\":\"00000000-0000-4000-8000-00000000000a\",\"from\":\"00000000-0000-4000-8000-"
            "00000000000a\",\"to\":\"00000000-0000-4000-8000-00000000000b\",\"correlation_id\":null,\"payload\":{"
            "\"Status\":{\"progress_pct\":50.0,\"phase\":\"parse\"}},\"sent_at\":\"2025-03-01T10:15:30Z\"}");
  EXPECT_EQ(debug_text(e.payload), "Status { progress_pct: Some(50.0), phase: \"parse\" }");

  e.correlation_id = kB;
  // JSON has no NaN, so the value is written as null.
  e.payload = Status{std::nan(""), "x"};
  EXPECT_NE(to_json(e).find("\"correlation_id\":\"00000000-0000-4000-8000-00000000000b\""), std::string::npos);
  EXPECT_NE(to_json(e).find("{\"Status\":{\"progress_pct\":null,\"phase\":\"x\"}}"), std::string::npos);

  // The context keys are given as b, then a, and both text forms list them sorted. The numbers 1
  // and 2.5 keep their integer and decimal forms.
  e.payload = Delegation{"t", *core::JsonText::parse(R"({"b":[1,2.5,"s"],"a":{"n":null,"t":true}})"), "urgent"};
  EXPECT_EQ(debug_text(e.payload),
            "Delegation { task: \"t\", context: Object {\"a\": Object {\"n\": Null, \"t\": Bool(true)}, \"b\": Array "
            "[Number(1), Number(2.5), String(\"s\")]}, priority: \"urgent\" }");
  EXPECT_NE(to_json(e).find(R"({"Delegation":{"task":"t","context":{"a":{"n":null,"t":true},"b":[1,2.5,"s"]},)"
                            R"("priority":"urgent"}})"),
            std::string::npos);

  e.payload = Escalation{"whatever", "p", {"m1"}, std::nullopt};
  EXPECT_EQ(debug_text(e.payload),
            "Escalation { severity: \"whatever\", problem: \"p\", mitigations: [\"m1\"], suggested_action: None }");
  e.payload = Clarification{"What schema?", false, false};
  EXPECT_EQ(debug_text(e.payload), "Clarification { question: \"What schema?\", blocking: false, is_response: false }");
  // The result is a JSON value and prints as Bool(true), while success is a plain bool and prints
  // as true.
  e.payload = Completion{*core::JsonText::parse("true"), true};
  EXPECT_EQ(debug_text(e.payload), "Completion { result: Bool(true), success: true }");
}

}  // namespace
}  // namespace rudivir::morvel_agents

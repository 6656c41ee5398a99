/*
 * Checks the audit trail from the JSON line of a single event up to the hash chain of an envelope.
 * The store tests put raw bytes into a file behind the store's back and then read it through count
 * and events, which separates a torn last line from damage further up. The routing tests follow
 * events through the dispatcher to the store of their tier and into the session buffer. The chain
 * tests link events by SHA-256, alter one field and expect a given message. Two tests fork, one to
 * limit memory and one to have a competing writer.
 */
#include "zelk/audit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "audit_anchor/anchor.h"
#include "zelk/observation.h"

namespace rudivir::zelk {
namespace {

namespace fs = std::filesystem;

// Own directory for each test, removed with its contents at the end of the scope. The name
// template has to be a writable array because mkdtemp fills it in.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zelk-audit-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Sample event with fixed values, so that its JSON line can be written out in full by the tests.
// Posture and tier belong together: Supervised goes to zone two. Some tests search the line for
// this reason text and cut it out by length, so changing it means changing them.
TieredAuditEvent event(std::string id, std::string envelope = "", std::uint64_t sequence = 0) {
  TieredAuditEvent e;
  e.event_id = std::move(id);
  e.timestamp = "2026-01-01T00:00:00.000000+00:00";
  e.role_address = "D1-R1";
  e.posture = TrustPostureLevel::Supervised;
  e.action = "send";
  e.zone = GradientZone::Flagged;
  e.reason = "close to the limit";
  e.tier = PostureTier::Zone2Guardian;
  e.envelope_id = std::move(envelope);
  e.sequence = sequence;
  return e;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes past the store, as a crash or another program might. The stream is closed on return, so
// the bytes are in the file before the next read.
void append_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(AuditEvent, LineFormLeavesDefaultsOutAndReadsBack) {
  auto e = event("e1");
  // An empty envelope id, sequence 0, the genesis previous hash and an unset agent id are left
  // out, while tenant_id and signature are written as null.
  const std::string line = audit_event_to_json(e);
  EXPECT_EQ(line,
            R"({"event_id":"e1","timestamp":"2026-01-01T00:00:00.000000+00:00","role_address":"D1-R1",)"
            R"("posture":"supervised","action":"send","zone":"Flagged","reason":"close to the limit",)"
            R"("tier":"zone2_guardian","tenant_id":null,"signature":null})");
  EXPECT_EQ(audit_event_from_json(line), e);

  auto chained = event("e2", "", 1);
  chained.prev_hash = std::string(64, 'a');
  // A line feed inside a value has to come out escaped, because the file holds one event per line
  // and a raw one would split the record.
  chained.agent_id = "agent\n\x01";
  EXPECT_NE(audit_event_to_json(chained).find(
                R"("signature":null,"sequence":1,"prev_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","agent_id":"agent\n\u0001"})"),
            std::string::npos);
  EXPECT_EQ(audit_event_from_json(audit_event_to_json(chained)), chained);

  auto aliased = audit_event_from_json(
      R"({"event_id":"e","timestamp":"t","role_address":"D1-R1","posture":"tool","action":"a","zone":{"Held":null},)"
      R"("reason":"r","tier":"zone1_pseudo"})");
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  // The posture name "tool" is read as Supervised, and the absent prev_hash becomes the genesis
  // value.
  EXPECT_EQ(aliased->posture, TrustPostureLevel::Supervised);
  EXPECT_EQ(aliased->prev_hash, kGenesisPrevHash);
  // Posture, tier and the other values match the accepted text above; the zone spelling
  // "auto_approved" is what makes this one fail.
  EXPECT_FALSE(audit_event_from_json(R"({"event_id":"e","timestamp":"t","role_address":"D1-R1","posture":"tool",)"
                                     R"("action":"a","zone":"auto_approved","reason":"r","tier":"zone1_pseudo"})"));
}

TEST(FileAuditStore, OpensOwnerOnlyFilesAndRefusesZoneFour) {
  TempDir dir;
  for (PostureTier tier : {PostureTier::Zone1Pseudo, PostureTier::Zone2Guardian, PostureTier::Zone3Cognate}) {
    auto store = FileAuditStore::open_for_tier(dir.path.string(), tier);
    ASSERT_TRUE(store) << store.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((*store)->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // A newly opened file counts as an empty history, not as an error.
    EXPECT_EQ((*store)->count(), 0U);
  }
  EXPECT_TRUE(fs::exists(dir.path / "zone1-pseudo.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path / "zone2-guardian.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path / "zone3-cognate.jsonl"));
  // Zone four has no file of its own, so opening it is reported as a configuration error.
  auto zone4 = FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone4Delegated);
  ASSERT_FALSE(zone4);
  EXPECT_EQ(zone4.error().kind, AuditError::Kind::Config);
}

TEST(FileAuditStore, TornLinesAreRepairedThenReportedAsCorruption) {
  TempDir dir;
  auto store = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone2Guardian);
  ASSERT_TRUE(store->append(event("e1")));
  // A complete last line without its line feed still reads; the next append starts a new line.
  append_raw(store->path(), "\n\n" + audit_event_to_json(event("e2")));
  // The two extra line feeds make blank lines, which are skipped, and the unterminated e2 is
  // counted.
  ASSERT_EQ(store->count(), 2U);
  // Had the append not started a new line, e2 and e3 would have become one unparseable line and
  // the count would fall short of 3.
  ASSERT_TRUE(store->append(event("e3")));
  EXPECT_EQ(store->count(), 3U);

  // A crash cut the last append: the earlier events still read.
  const std::string torn = audit_event_to_json(event("e4")).substr(0, 40);
  // Forty bytes end in the middle of the record, so this line cannot be parsed, unlike the whole
  // but unterminated e2 above.
  append_raw(store->path(), torn);
  auto before = store->events();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 3U);
  EXPECT_EQ(before->back().event_id, "e3");

  ASSERT_TRUE(store->append(event("e5")));
  const std::string content = read_file(store->path());
  // The append ends the torn line with a line feed and leaves its bytes in place; nothing is cut
  // from the file.
  EXPECT_TRUE(content.ends_with(torn + "\n" + audit_event_to_json(event("e5")) + "\n"));
  // The same torn bytes now have an event after them, so they no longer pass as an interrupted
  // last append and the whole read fails.
  auto after = store->events();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, AuditError::Kind::Verification);
  // The number of following bytes is the length of the e5 record without its line feed.
  EXPECT_EQ(after.error().message(),
            fmt::format("audit chain verification error: corrupt audit record in {} followed by {} more byte(s) of "
                        "content — an unparseable line is tolerated ONLY as a torn final line from a crash, so this is "
                        "corruption or tampering and the store refuses to report a silently truncated history "
                        "(offending line: 40 byte(s))",
                        store->path(), audit_event_to_json(event("e5")).size()));
  EXPECT_FALSE(store->count());
}

TEST(FileAuditStore, ReadRulesForOddLines) {
  TempDir dir;
  auto store = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone2Guardian);
  std::string no_reason = audit_event_to_json(event("x"));
  // The removed piece is 30 bytes long: 10 for the comma, key and colon, and 20 for the quoted
  // text. What remains is valid JSON that lacks a required key.
  no_reason.replace(no_reason.find(R"(,"reason":"close to the limit")"), 30, "");
  struct Case {
    std::string content;
    std::size_t count;  // or npos for an error
  };
  const std::string good = audit_event_to_json(event("e1"));
  const Case cases[] = {
      {good + "\r\n   \n", 1},                 // CRLF reads; a line of spaces at the end is a torn line
      {good + "\n   \n" + good + "\n", std::string::npos},
      {good + "\n" + no_reason + "\n", 1},     // a last line without a required key is dropped
      {no_reason + "\n" + good + "\n", std::string::npos},
      {good + "\n\xff\xfe\n", std::string::npos},  // not UTF-8: an I/O error even at the end
  };
  // One store object serves all cases while its file is emptied and refilled, so count has to read
  // the file each time instead of keeping a number.
  for (const auto& c : cases) {
    fs::resize_file(store->path(), 0);
    append_raw(store->path(), c.content);
    auto n = store->count();
    if (c.count == std::string::npos) {
      EXPECT_FALSE(n) << c.content;
    } else {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, c.count) << c.content;
    }
  }
  fs::remove(store->path());
  // A file that has gone missing is an I/O error and not an empty history, so lost records are not
  // mistaken for none.
  auto missing = store->events();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AuditError::Kind::Io);
  ASSERT_TRUE(store->append(event("e1")));  // recreated
  EXPECT_EQ(store->count(), 1U);
}

TEST(FileAuditStore, ReadsLinesAcrossBlocksOfAnyLength) {
  TempDir dir;
  auto store = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone2Guardian);
  // Lines of many lengths straddle the reader's block edges; one is longer than a block.
  std::string content;
  std::vector<std::string> ids;
  // Reason lengths run from 0 to 396 and the line ends alternate between CRLF and LF, so record
  // and line ends fall at shifting offsets.
  for (int i = 0; i < 3000; ++i) {
    auto e = event(fmt::format("e{}", i));
    e.reason.assign(static_cast<std::size_t>(i % 397) + (i == 1500 ? 600000 : 0), 'r');
    ids.push_back(e.event_id);
    content += audit_event_to_json(e);
    content += i % 2 ? "\n" : "\r\n";
  }
  // The last index, 2999, is odd and got a bare line feed, so removing one character leaves no
  // stray carriage return.
  content.pop_back();  // the last line without its line feed
  append_raw(store->path(), content);
  auto all = store->events();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ((*all)[i].event_id, ids[i]);
  // 1500 % 397 is 309, so this reason has 600309 bytes.
  EXPECT_EQ((*all)[1500].reason.size(), 600000U + 1500 % 397);

  // A byte that is not UTF-8 fails the read even past the corrupt line that stops it.
  std::string no_reason = audit_event_to_json(event("x"));
  no_reason.replace(no_reason.find(R"(,"reason":"close to the limit")"), 30, "");
  fs::resize_file(store->path(), 0);
  append_raw(store->path(), no_reason + "\n" + audit_event_to_json(event("e1")) + "\n" + content + "\n\xc3(\n");
  // The first line is corrupt and followed by content, which alone would give a Verification
  // error. The bad bytes at the very end take precedence: 0xC3 opens a two-byte sequence and '('
  // cannot continue it.
  auto bad = store->events();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AuditError::Kind::Io);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
}

TEST(FileAuditStore, ShortFirstLineDoesNotReserveForTheWholeFile) {
  // A blank first line once sized the result for one event per byte of the file.
  TempDir dir;
  auto store = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone2Guardian);
  // 32u << 20 is 33554432 blank lines. Reserving one event for each, at even 100 bytes an event,
  // would take more than 3 GB.
  append_raw(store->path(), "\n" + audit_event_to_json(event("e1")) + "\n" + std::string(32u << 20, '\n'));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The address space is held to 1 GiB in a child process, since lowering it in the test process
    // would also bind the tests that follow. The child leaves through _exit, so it does not run
    // the TempDir destructor and delete the directory the parent still uses.
    const rlimit limit{1ul << 30, 1ul << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    auto all = store->events();
    ::_exit(all && all->size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both conditions are needed: a child killed by a signal, for example after an uncaught
  // bad_alloc, has no exit status to read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(FileAuditStore, FailingWritesAreReportedNotSwallowed) {
  TempDir dir;
  auto full = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone1Pseudo);
  fs::remove(full->path());
  // Each write to /dev/full fails with "no space left", which gives a full disk on demand. The
  // swap works because append opens the file by its path again.
  fs::create_symlink("/dev/full", full->path());
  auto r = full->append(event("e1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuditError::Kind::Io);
  EXPECT_EQ(r.error().message(), "audit I/O error: No space left on device");

  auto dirred = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone3Cognate);
  fs::remove(dirred->path());
  // Here it is the opening that fails, as a directory cannot be opened for writing.
  fs::create_directory(dirred->path());
  auto d = dirred->append(event("e1"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "audit I/O error: Is a directory");
}

TEST(FileAuditStore, TwoProcessesAppendingNeverInterleave) {
  TempDir dir;
  auto store = *FileAuditStore::open_for_tier(dir.path.string(), PostureTier::Zone2Guardian);
  constexpr int kEach = 200;
  // The long reason makes a record of over 20000 bytes, so that a write mixed into another one is
  // likely to show. It would leave a broken line in the middle, which events reports as an error.
  auto big = [](std::string id) {
    auto e = event(std::move(id));
    e.reason = std::string(20000, 'r');
    return e;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second store object, as another process would hold.
    FileAuditStore other(store->path(), PostureTier::Zone2Guardian);
    // The child cannot report through the test framework of the parent, so a failed append becomes
    // exit status 1.
    for (int i = 0; i < kEach; ++i)
      if (!other.append(big(fmt::format("child-{}", i)))) ::_exit(1);
    ::_exit(0);
  }
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(store->append(big(fmt::format("parent-{}", i))));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto all = store->events();
  ASSERT_TRUE(all) << all.error().message();
  // 200 events from each process make 400; fewer would mean that one writer overwrote the other.
  EXPECT_EQ(all->size(), 2U * kEach);
}

TEST(MemoryAuditStore, KeepsCopies) {
  MemoryAuditStore store(PostureTier::Zone1Pseudo);
  auto e = event("e1");
  ASSERT_TRUE(store.append(e));
  // The caller's event is changed after the append; the store must still hold "send".
  e.action = "changed";
  EXPECT_EQ(store.events()->at(0).action, "send");
}

TEST(AuditRouting, TiersDropsAndSessionBuffer) {
  auto router = build_default_memory();
  // With no store for zone four, this router behaves like the file-backed setup and can show a
  // dropped event.
  router->set_store(PostureTier::Zone4Delegated, nullptr);
  ZelkTieredAuditDispatcher dispatcher(router);

  ZelkGovernanceVerdict verdict;
  verdict.zone = GradientZone::Flagged;
  verdict.action = "send";
  verdict.role_address = "D1-R1";
  verdict.reason = "r";
  auto flagged = TieredAuditEvent::from_verdict(verdict, TrustPostureLevel::Supervised);
  ASSERT_TRUE(flagged);
  // 36 characters is the length of a UUID in its text form with hyphens.
  EXPECT_EQ(flagged->event_id.size(), 36U);
  EXPECT_EQ(flagged->timestamp.size(), std::string("2026-01-01T00:00:00.000000+00:00").size());
  EXPECT_TRUE(flagged->timestamp.ends_with("+00:00"));
  // A flagged event goes to two places, the store of its tier and the session buffer.
  EXPECT_EQ(dispatcher.dispatch(*flagged, GradientZone::Flagged), DispatchTier::Tier2SessionBuffered);
  EXPECT_EQ(router->store(PostureTier::Zone2Guardian)->count(), 1U);
  EXPECT_EQ(dispatcher.session_buffer_size(), 1U);
  EXPECT_EQ(dispatcher.flush_session(), 1U);
  // The first flush emptied the buffer, so nothing is left to count.
  EXPECT_EQ(dispatcher.flush_session(), 0U);

  auto held = *TieredAuditEvent::from_verdict(verdict, TrustPostureLevel::ContinuousInsight);
  EXPECT_EQ(held.tier, PostureTier::Zone3Cognate);
  // A held event is written to its store at once and is not put into the session buffer.
  EXPECT_EQ(dispatcher.dispatch(held, GradientZone::Held), DispatchTier::Tier3SynchronousDurable);
  EXPECT_EQ(dispatcher.session_buffer_size(), 0U);

  auto delegated = *TieredAuditEvent::from_verdict(verdict, TrustPostureLevel::Delegated);
  // The event's own tier selects the store, so this one has nowhere to go. It is returned as an
  // error and counted as dropped, and it must not reach the session buffer either.
  auto dropped = dispatcher.dispatch(delegated, GradientZone::Flagged);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "no store configured for tier zone4_delegated");
  EXPECT_EQ(router->dropped_count(), 1U);
  EXPECT_EQ(dispatcher.session_buffer_size(), 0U);

  // The same event id is sent again and again, and each dispatch takes a place in the buffer:
  // repeats are not merged there.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(dispatcher.dispatch(*flagged, GradientZone::Flagged));
  EXPECT_EQ(dispatcher.session_buffer_size(), 10000U);
  EXPECT_EQ(dispatcher.evicted_count(), 0U);
  ASSERT_TRUE(dispatcher.dispatch(*flagged, GradientZone::Flagged));
  // At 10000 entries the next dispatch first evicts 1000 and then adds its own: 10000 - 1000 + 1 =
  // 9001.
  EXPECT_EQ(dispatcher.session_buffer_size(), 9001U);
  EXPECT_EQ(dispatcher.evicted_count(), 1000U);
}

// Events of one envelope linked as a writer would link them.
std::vector<TieredAuditEvent> linked_chain(std::size_t n) {
  std::vector<TieredAuditEvent> chain;
  std::string prev(kGenesisPrevHash);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = event(fmt::format("e{}", i), "env", i);
    e.prev_hash = prev;
    // The hash of this event becomes the prev_hash of the next one. It has to be taken before
    // push_back moves the event away.
    prev = audit_anchor::sha256_hex(*anchor_preimage_for_event(e));
    chain.push_back(std::move(e));
  }
  return chain;
}

TEST(EnvelopeChain, WalksLinksAcrossStores) {
  auto router = build_default_memory();
  auto chain = linked_chain(3);
  // Spread over two tiers, with a duplicate, out of order.
  chain[2].tier = PostureTier::Zone3Cognate;
  ASSERT_TRUE(router->append(chain[2]));
  ASSERT_TRUE(router->append(chain[0]));
  ASSERT_TRUE(router->append(chain[1]));
  auto dup = chain[1];
  dup.tier = PostureTier::Zone3Cognate;
  ASSERT_TRUE(router->append(dup));
  ZelkTieredAuditDispatcher dispatcher(router);
  // Four copies are stored, in the order 2, 0, 1, 1. Verification has to order them by sequence
  // and count the repeated event once, which gives 3.
  EXPECT_EQ(dispatcher.verify_envelope_chain("env"), (ChainVerification{ChainVerification::Kind::Verified, 3}));
  // An envelope without events gives the default result and no error.
  EXPECT_EQ(dispatcher.verify_envelope_chain("other"), ChainVerification{});

  struct Case {
    const char* what;
    void (*tamper)(std::vector<TieredAuditEvent>&);
    std::string message;
  };
  // A changed field shows up one event later: altering the action of e0 changes its hash, and the
  // mismatch is found at e1, whose prev_hash still holds the old one. Changes to the genesis link,
  // a sequence number or the envelope id are reported at the altered event itself.
  const Case cases[] = {
      {"genesis", [](std::vector<TieredAuditEvent>& c) { c[0].prev_hash = std::string(64, '1'); },
       "genesis anchor 'e0' in envelope 'env' has non-zero prev_hash"},
      {"action", [](std::vector<TieredAuditEvent>& c) { c[0].action = "other"; },
       "chain break at sequence 1 in envelope 'env': anchor 'e1' prev_hash does not match predecessor hash"},
      {"agent", [](std::vector<TieredAuditEvent>& c) { c[1].agent_id = "a"; },
       "chain break at sequence 2 in envelope 'env': anchor 'e2' prev_hash does not match predecessor hash"},
      {"gap", [](std::vector<TieredAuditEvent>& c) { c[1].sequence = 0; },
       "sequence gap in envelope 'env': expected 1, anchor 'e1' carries 0"},
      {"envelope", [](std::vector<TieredAuditEvent>& c) { c[2].envelope_id.assign(1, 'x'); },
       "envelope mismatch: expected 'env', anchor 'e2' carries 'x'"},
  };
  for (const auto& c : cases) {
    auto copy = linked_chain(3);
    c.tamper(copy);
    // Called on the list directly, without router or dispatcher, so the altered events arrive in
    // the order and number given here.
    auto r = verify_envelope_chain_events("env", copy);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "audit chain verification error: " + c.message) << c.what;
  }
  // Reason, tenant and posture are outside the hashed preimage, so changing them on e0 leaves the
  // link to e1 intact. Action and agent id are inside it, as the cases above show.
  auto harmless = linked_chain(3);
  harmless[0].reason = "changed";
  harmless[0].tenant_id = "t";
  harmless[0].posture = TrustPostureLevel::Delegated;
  EXPECT_TRUE(verify_envelope_chain_events("env", harmless));
}

// The dispatcher links each envelope's events itself: sequence numbers and previous
// hashes in dispatch order, a redelivered event id given its first copy's link, and a
// refused append leaving the chain where it was.
TEST(EnvelopeChain, DispatcherLinksEachEnvelope) {
  auto router = build_default_memory();
  router->set_store(PostureTier::Zone4Delegated, nullptr);
  ZelkTieredAuditDispatcher dispatcher(router);
  auto e0 = event("e0", "E");
  ASSERT_TRUE(dispatcher.dispatch(e0, GradientZone::Held));
  auto refused = event("lost", "E");
  refused.tier = PostureTier::Zone4Delegated;
  // Sent between e0 and e1 on purpose: if the failed append used up sequence 1, the chain would
  // have a gap.
  ASSERT_FALSE(dispatcher.dispatch(refused, GradientZone::Held));
  auto e1 = event("e1", "E");
  e1.tier = PostureTier::Zone3Cognate;
  ASSERT_TRUE(dispatcher.dispatch(e1, GradientZone::Flagged));
  ASSERT_TRUE(dispatcher.dispatch(e1, GradientZone::Flagged));  // redelivered
  // An auto-approved event is linked like the others; the zone passed to dispatch does not decide
  // whether it joins the chain.
  ASSERT_TRUE(dispatcher.dispatch(event("e2", "E"), GradientZone::AutoApproved));
  ASSERT_TRUE(dispatcher.dispatch(event("other", "F"), GradientZone::Held));
  EXPECT_EQ(dispatcher.verify_envelope_chain("E"), (ChainVerification{ChainVerification::Kind::Verified, 3}));
  // Envelope F starts its own chain at genesis, although its event came after those of E.
  EXPECT_EQ(dispatcher.verify_envelope_chain("F"), (ChainVerification{ChainVerification::Kind::Verified, 1}));
  auto stored = *router->events_for_envelope("E");
  ASSERT_EQ(stored.size(), 3U);
  EXPECT_EQ(stored[1].event_id, "e1");
  EXPECT_EQ(stored[1].sequence, 1U);
  EXPECT_EQ(stored[1].prev_hash, audit_anchor::sha256_hex(*anchor_preimage_for_event(stored[0])));
  // Zone three holds both deliveries of e1, yet the envelope listing above shows it once, so
  // repeats are merged on reading and not on writing.
  EXPECT_EQ(*router->store(PostureTier::Zone3Cognate)->count(), 2U);
}

TEST(ObservationSinks, FileSinkCountsAndRefusesCorruption) {
  TempDir dir;
  const std::string path = (dir.path / "evidence.jsonl").string();
  FileObservationSink sink(path);
  // Creating the sink does not create the file, so counting before the first emit is an I/O error.
  EXPECT_EQ(sink.count().error().kind, ObservationError::Kind::Io);
  core::ValueMap payload;
  payload.insert("b", core::Value(std::int64_t{1}));
  payload.insert("a", core::Value(1.5));
  Evidence e{std::string(kVerdictEvidenceSchema), "D1-R1", "2026-01-01T00:00:00.000000+00:00", GradientZone::Held,
             "send", core::Value(payload)};
  // The payload keys were inserted as b, a and are written as a, b, which keeps the text of a
  // record independent of insertion order.
  EXPECT_EQ(evidence_to_json(e),
            R"({"schema":"zelk.governance.verdict.v1","source":"D1-R1","timestamp":"2026-01-01T00:00:00.000000+00:00",)"
            R"("gradient":"Held","action":"send","payload":{"a":1.5,"b":1}})");
  ASSERT_TRUE(sink.emit(e));
  tighten_observation_file_permissions(path);
  // Emitted again after the permissions were tightened, to show that a later append leaves the
  // mode at 0600.
  ASSERT_TRUE(sink.emit(e));
  EXPECT_EQ(sink.count(), 2U);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  append_raw(path, R"({"schema":"x)");
  EXPECT_EQ(sink.count(), 2U);
  // The torn piece was tolerated as the last line; this record now follows it, and the count
  // fails.
  ASSERT_TRUE(sink.emit(e));
  auto corrupt = sink.count();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            fmt::format("observation schema violation: corrupt evidence record in {} followed by more content — an "
                        "unparseable line is tolerated ONLY as a torn final line from a crash, so this is corruption "
                        "or tampering and the sink refuses to report a silently truncated count",
                        path));
  // All the other keys are present; the absent payload is enough to refuse the record.
  EXPECT_FALSE(evidence_from_json(
      R"({"schema":"s","source":"s","timestamp":"t","gradient":"Held","action":"a"})"));
}

}  // namespace
}  // namespace rudivir::zelk

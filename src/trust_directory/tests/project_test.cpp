/*
 * Exercises a trust project from creation, loading and key binding to what remains on disk when
 * writers compete or are killed. A handle from create can sign at once, while one from load must
 * first be given the operational key under a trust root that names exactly this project. Each
 * recorded decision or milestone adds a signed anchor whose parent is the tip before it, with a
 * lock file keeping writers apart. The later tests therefore derive the chain from the anchor
 * files and compare it with the manifest. Where processes are needed, a forked child does the
 * writing and the parent judges the result.
 */
#include "trust_directory/project.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "trust_sign/canonical.h"
#include "trust_sign/signature.h"
#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

TEST_F(ProjectFixture, CreationLaysOutTheDirectory) {
  TrustProject p = create();
  // Keys are 32 bytes and signatures 64, so their hex files hold exactly 64 and 128 characters,
  // with no newline at the end.
  EXPECT_EQ(slurp(dir / "keys/public.key").size(), 64u);
  EXPECT_EQ(slurp(dir / "keys/authority.pub").size(), 64u);
  EXPECT_EQ(slurp(dir / "genesis-authority.sig").size(), 128u);
  EXPECT_FALSE(fs::exists(dir / "keys/private.key"));
  EXPECT_FALSE(fs::exists(dir / "constraint-envelope.json"));
  // The project is built in a sibling directory with this name and then renamed into place, so
  // nothing of it may be left after success.
  EXPECT_FALSE(fs::exists(base / ".proj.creating"));
  const std::string manifest = slurp(dir / "manifest.json");
  // Twelve line breaks and none at the end make 13 lines.
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 12);
  EXPECT_NE(manifest.back(), '\n');
  for (const char* sub : {"decisions", "milestones", "anchors", "chains", "delegates", "holds", "mirror/execution",
                          "mirror/escalation", "mirror/intervention"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the key directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The genesis authority signature covers the canonical genesis, as a peer recomputes it.
  auto genesis = read_json_value(dir / "genesis.json");
  ASSERT_TRUE(genesis);
  auto sig = trust_sign::signature_from_hex(slurp(dir / "genesis-authority.sig"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(trust_sign::verify_signature(*sig, authority_pub(),
                                           crypto::as_bytes(*trust_sign::canonicalize(*genesis))));
  // The genesis record carries the operational public key as the same hex text as the key file.
  EXPECT_EQ(slurp(dir / "keys/public.key"), p.genesis().public_key_hex);
  EXPECT_EQ(p.export_operational_key_hex()->size(), 64u);

  auto again = TrustProject::create(dir, "demo", "ann", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "I/O error: trust directory already exists: " + dir.string());
  // An empty organization name is refused without leaving a staging directory behind.
  auto unnamed = TrustProject::create(base / "other", "", "ann", std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().to_string(), "QORV error: organization ID must not be empty");
  EXPECT_FALSE(fs::exists(base / ".other.creating"));
}

TEST_F(ProjectFixture, DanglingLinkTargetFailsAtRenameAndLeavesNoStaging) {
  // A link to nothing looks absent to a check that follows links. The rename does not follow it,
  // and a directory can't replace a link, so creation fails there.
  fs::create_symlink(base / "nowhere", dir);
  auto p = TrustProject::create(dir, "demo", "ann", std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, TrustDirError::Kind::Io);
  EXPECT_FALSE(fs::exists(base / ".proj.creating"));
  // Nothing was created through the link at the place it points to.
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST_F(ProjectFixture, EnvelopeProjectsNeedTheAuthorityKeyToLoad) {
  ConstraintEnvelope envelope;
  envelope.operational.blocked_actions = {"record_milestone"};
  TrustProject created = create(envelope);
  EXPECT_EQ(slurp(dir / "constraint-envelope.sig").size(), 128u);

  // A project with an envelope can't be loaded without the authority key, whereas one without an
  // envelope loads unattested, as a later test shows.
  auto no_key = TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET_AUTHORITY"));
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().to_string().starts_with("key not found: authority verifying key not resolved"));

  // A valid key pair that did not sign this genesis: the failure comes from the signature check,
  // not from the key's form.
  auto foreign = *crypto::ed25519_generate();
  auto wrong = TrustProject::load(dir, AuthorityKeySource::of_key(foreign.public_key));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().to_string().starts_with(
      "QORV error: genesis authority signature verification failed (store tamper?): "));

  auto loaded = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->authority_attested());
  ASSERT_TRUE(loaded->envelope());

  // The created handle's enforcer blocks milestones, not decisions.
  auto m = created.record_milestone("1", "first", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "constraint violation: action blocked by enforcer: record_milestone");
  EXPECT_TRUE(created.record_decision(decision(1)));

  // The envelope file stays while its signature goes. The load has to fail instead of carrying on
  // as if there were no envelope.
  fs::remove(dir / "constraint-envelope.sig");
  auto unsigned_env = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  ASSERT_FALSE(unsigned_env);
  EXPECT_TRUE(unsigned_env.error().to_string().starts_with("QORV error: constraint envelope signature missing at "));
}

TEST_F(ProjectFixture, KeyBindingIsBoundedByTheTrustRoot) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  auto loaded = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->export_operational_key_hex());

  // A null trust root refuses the key, and the handle stays unarmed.
  auto no_root = loaded->set_operational_key_hex(key, nullptr);
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(no_root.error().to_string().starts_with(
      "constraint violation: an OPERATIONAL signing key is available to this process but no trust root is configured"));
  EXPECT_FALSE(loaded->armed());

  // The parent directory contains the project, which is enough for a subtree check but not for
  // binding the key, where the root must be the project itself.
  TrustRoot parent(base.string());
  auto outside = loaded->set_operational_key_hex(key, &parent);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().to_string().find("is not the configured trust project"), std::string::npos);
  EXPECT_TRUE(parent.check(dir, RootMode::Subtree));

  // Every path lies below the filesystem root, so accepting it would set no bound at all.
  TrustRoot filesystem_root("/");
  auto slash = filesystem_root.check(dir, RootMode::Subtree);
  ASSERT_FALSE(slash);
  EXPECT_NE(slash.error().to_string().find("resolves to the filesystem root"), std::string::npos);

  TrustRoot exact(dir.string());
  // One character short of 64. The message describes the expected form, and the check on the first
  // ten characters makes sure the key itself is not repeated in it.
  auto short_key = loaded->set_operational_key_hex(key.substr(0, 63), &exact);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(),
            "key not found: operational signing key from the caller-supplied hex key is not valid hex (expected 64 hex "
            "characters = 32 bytes). The offending value is not echoed \u2014 it is key material.");
  EXPECT_EQ(short_key.error().to_string().find(key.substr(0, 10)), std::string::npos);

  // A well-formed key that belongs to another pair is refused, because its public half is not the
  // one this project holds.
  auto foreign = crypto::hex_encode((*crypto::ed25519_generate()).seed);
  auto mismatch = loaded->set_operational_key_hex(foreign, &exact);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().to_string().starts_with(
      "key not found: the supplied operational signer does not match this project's operational verifying key"));

  // Four refused attempts leave the handle usable, and the right key under the exact root still
  // arms it.
  ASSERT_TRUE(loaded->set_operational_key_hex(key, &exact));
  EXPECT_TRUE(loaded->armed());
  // Unlike the handle from create, a loaded one does not give the key out again, even when armed.
  EXPECT_FALSE(loaded->export_operational_key_hex());

  // Without an authority key an envelope-less project loads unattested and cannot be armed.
  auto unattested = TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET_AUTHORITY"));
  ASSERT_TRUE(unattested);
  EXPECT_FALSE(unattested->authority_attested());
  auto refused = unattested->set_operational_key_hex(key, &exact);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "constraint violation: refusing to bind the operational signing key to "));
}

TEST_F(ProjectFixture, ReplacedTrustRootIsRefusedNamingBothIdentities) {
  create();
  fs::create_directories(base / "root");
  TrustRoot root((base / "root").string());
  ASSERT_TRUE(root.check(base / "root", RootMode::Exact));
  // The old directory is renamed and not deleted, so its inode stays in use and the new directory
  // at the same path must get a different one.
  fs::rename(base / "root", base / "root.old");
  fs::create_directories(base / "root");
  auto r = root.check(base / "root", RootMode::Exact);
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find("no longer resolves to the object this process pinned"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '('), 2 + 0) << text;  // "(device …, inode …)" twice
  EXPECT_NE(text.find("REFUSING."), std::string::npos);
}

TEST_F(ProjectFixture, DecisionsChainSignedAnchors) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  TrustRoot root(dir.string());
  TrustProject p = load_armed(key, root);

  DecisionRecord first = decision(1);
  auto a1 = p.record_decision(first);
  ASSERT_TRUE(a1) << a1.error().to_string();
  const std::string h1 = first.content_hash();
  // The anchor id is taken from the first 12 characters of a SHA-256 over compact JSON, with the
  // parent before the record hash. The first anchor has a null parent.
  EXPECT_EQ(*a1, "anc-" + crypto::sha256_hex(std::string_view(R"({"parent_anchor_id":null,"record_hash":")" + h1 +
                                                              "\"}"))
                              .substr(0, 12));
  auto a2 = created.record_decision(decision(2));  // another handle chains on the same tip
  ASSERT_TRUE(a2);
  auto a3 = p.record_milestone("1.0", "first", std::nullopt);
  ASSERT_TRUE(a3);

  auto anchor = read_json_file<AnchorRecord>(dir / "anchors" / (*a3 + ".json"));
  ASSERT_TRUE(anchor);
  // The parent was written through the other handle after this one had last recorded, so the tip
  // was reread before the milestone was chained.
  EXPECT_EQ(anchor->parent_anchor_id, *a2);
  EXPECT_EQ(anchor->anchor_type, "milestone");
  EXPECT_TRUE(anchor_signature_valid(p.operational_public_key(), anchor->record_hash, anchor->signature));

  auto manifest = read_json_file<ProjectManifest>(dir / "manifest.json");
  // Two decisions and one milestone make three anchors, whichever handle wrote them.
  EXPECT_EQ(manifest->decision_count, 2u);
  EXPECT_EQ(manifest->milestone_count, 1u);
  EXPECT_EQ(manifest->anchor_count, 3u);
  EXPECT_EQ(manifest->last_anchor_id, *a3);
  auto reloaded = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  EXPECT_EQ(reloaded->chain_tip(), *a3);

  // Unarmed handles fail before anything is touched.
  auto unarmed = reloaded->record_decision(decision(9));
  ASSERT_FALSE(unarmed);
  EXPECT_TRUE(unarmed.error().to_string().starts_with(
      "key not found: cannot record a decision: the OPERATIONAL signing key is not available"));
  DecisionRecord bad = decision(3);
  // Changing the id after create leaves a prefix that decisions don't use, and the record is
  // refused by its id.
  bad.id = "dex-1";
  EXPECT_EQ(p.record_decision(bad).error().kind, TrustDirError::Kind::InvalidIdentifier);
  // A milestone file that is a symbolic link is refused.
  fs::create_symlink(dir / "manifest.json", base / "link");
  EXPECT_EQ(p.record_milestone("2", "x", (base / "link").string()).error().kind, TrustDirError::Kind::Io);
}

TEST_F(ProjectFixture, LockTimeoutWritesNothing) {
  TrustProject p = create();
  // The background process holds the lock for 12 seconds, longer than the 10 second timeout, so
  // the write can't succeed. The short sleep gives it time to take the lock before the shell
  // returns.
  const std::string cmd = "flock " + (dir / ".lock").string() + " sleep 12 & sleep 0.3";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = p.record_decision(decision(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "lock timeout after 10s on " + (dir / ".lock").string());
  // The lock is taken before the first file is written, so a timeout leaves neither a record nor
  // an anchor.
  EXPECT_TRUE(fs::is_empty(dir / "decisions"));
  EXPECT_TRUE(fs::is_empty(dir / "anchors"));
}

TEST_F(ProjectFixture, KilledWritersLeaveALoadableChain) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  const auto authority = authority_pub();
  TrustRoot root(dir.string());
  // Each round kills a writer at a different stage of one write, then checks that the directory
  // still loads and takes another record.
  for (CrashPoint point : {CrashPoint::RecordFile, CrashPoint::AnchorFile, CrashPoint::Manifest}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority));
      // Exit status 3 stands for a failed setup. _exit ends the child at once, so it never returns
      // into the test runner or removes the shared directory.
      if (!p || !p->set_operational_key_hex(key, &root)) ::_exit(3);
      // Set after the fork, so it applies to the child's copy of the memory and the parent can go
      // on writing.
      set_crash_point_for_testing(point);
      (void)p->record_decision(decision(static_cast<int>(point)));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by SIGKILL proves that the crash point was reached; a normal exit would mean the write
    // ran to its end without meeting it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(point);
    auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority));
    ASSERT_TRUE(p) << p.error().to_string();
    // The chain is rebuilt from the anchor files alone, and the tip found by load must agree with
    // it wherever the writer stopped.
    auto chain = AnchorChain::derive(dir / "anchors", p->operational_public_key());
    ASSERT_TRUE(chain);
    EXPECT_EQ(p->chain_tip(), chain->tip);
    ASSERT_TRUE(p->set_operational_key_hex(key, &root));
    // Adding 100 keeps the text different from that of the decision the child was writing.
    auto next = p->record_decision(decision(100 + static_cast<int>(point)));
    ASSERT_TRUE(next) << next.error().to_string();
    auto anchor = read_json_file<AnchorRecord>(dir / "anchors" / (*next + ".json"));
    EXPECT_EQ(anchor->parent_anchor_id, chain->tip);
  }
  // The staging rename step: nothing appears under the target name.
  pid_t child = ::fork();
  if (child == 0) {
    set_crash_point_for_testing(CrashPoint::StagingRename);
    (void)TrustProject::create(base / "second", "demo", "ann", std::nullopt);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child must have been killed before the rename; otherwise the check that the target is
  // absent would show nothing.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(base / "second"));
  EXPECT_TRUE(TrustProject::create(base / "second", "demo", "ann", std::nullopt));  // the leftover is cleared
}

TEST_F(ProjectFixture, ThreadsOnOneHandleAndSeveralHandlesBuildOneChain) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  TrustRoot root(dir.string());
  TrustProject other = load_armed(key, root);
  std::vector<std::thread> threads;
  // Threads 0 and 2 share one handle and threads 1 and 3 the other, each pair behind its own
  // mutex. Between the two handles only the project's file lock keeps order.
  std::mutex shared;  // the Python holder's lock around one handle
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          std::lock_guard lock(shared);
          // The numbers run from t * 100 to t * 100 + 9, so no two threads record the same text.
          ASSERT_TRUE(created.record_decision(decision(t * 100 + i)));
        } else {
          // Static, so both odd threads lock the same mutex; a plain local would give each
          // iteration its own and protect nothing.
          static std::mutex other_lock;
          std::lock_guard lock(other_lock);
          ASSERT_TRUE(other.record_decision(decision(t * 100 + i)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto chain = AnchorChain::derive(dir / "anchors", created.operational_public_key());
  ASSERT_TRUE(chain) << chain.error().to_string();
  // Four threads with ten decisions each give 40 anchors. A lost update or a fork in the chain
  // would not give one chain of this length.
  EXPECT_EQ(chain->chain_len, 40u);
  EXPECT_EQ(read_json_file<ProjectManifest>(dir / "manifest.json")->decision_count, 40u);
}

TEST_F(ProjectFixture, ProcessesWithTheirOwnHandlesBuildOneChain) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  const auto authority = authority_pub();
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TrustRoot root(dir.string());
      auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority));
      if (!p || !p->set_operational_key_hex(key, &root)) ::_exit(3);
      // The lock is polled, not queued for, so a writer can lose it to the others for the
      // whole timeout on a busy machine; a timed-out write changed nothing and is tried again.
      for (int i = 0; i < 50; ++i) {
        for (;;) {
          auto recorded = p->record_decision(decision(c * 1000 + i));
          if (recorded) break;
          // Any error but a lock timeout ends the child with status 4, which the parent reports
          // through the wait status.
          if (recorded.error().kind != TrustDirError::Kind::LockTimeout) ::_exit(4);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  auto chain = AnchorChain::derive(dir / "anchors", created.operational_public_key());
  ASSERT_TRUE(chain) << chain.error().to_string();
  // Eight processes with 50 decisions each give 400, so every retry after a timeout led to exactly
  // one record.
  EXPECT_EQ(chain->chain_len, 400u);
  auto manifest = read_json_file<ProjectManifest>(dir / "manifest.json");
  EXPECT_EQ(manifest->decision_count, 400u);
  EXPECT_EQ(manifest->anchor_count, 400u);
  // A fresh handle checks the whole project, so the result does not rest on what an earlier handle
  // remembers.
  auto report = TrustProject::load(dir, AuthorityKeySource::of_key(authority))->verify();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->is_valid);
  EXPECT_TRUE(report->issues.empty());
}

TEST_F(ProjectFixture, WritersKilledAtRandomNeverTearTheChain) {
  TrustProject created = create();
  const std::string key = *created.export_operational_key_hex();
  const auto authority = authority_pub();
  // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
  // scheduling.
  std::srand(12345);
  for (int round = 0; round < 200; ++round) {
    // Between 2000 and 21999 microseconds, so a child may die while loading, between two writes or
    // in the middle of one.
    const int delay_us = 2000 + std::rand() % 20000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TrustRoot root(dir.string());
      auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority));
      if (!p || !p->set_operational_key_hex(key, &root)) ::_exit(3);
      // The loop has no end, so once set up the child stops only when it is killed.
      for (int i = 0;; ++i) (void)p->record_decision(decision(round * 1000 + i));
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit can only come from the failed setup above, which would mean that an earlier
    // kill left a project that no longer loads.
    ASSERT_FALSE(WIFEXITED(status)) << "child failed to load in round " << round;
  }
  // Every file whole, one chain, and the next write chains on its tip.
  auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority));
  ASSERT_TRUE(p) << p.error().to_string();
  for (const auto& e : fs::directory_iterator(dir / "anchors")) {
    if (e.path().filename().string().starts_with(".")) continue;  // temporaries of killed writers
    EXPECT_TRUE(read_json_file<AnchorRecord>(e.path())) << e.path();
  }
  EXPECT_TRUE(read_json_file<ProjectManifest>(dir / "manifest.json"));
  TrustRoot root(dir.string());
  ASSERT_TRUE(p->set_operational_key_hex(key, &root));
  // Taken before the write, since recording moves the tip to the new anchor.
  const auto tip = p->chain_tip();
  auto next = p->record_decision(decision(999999));
  ASSERT_TRUE(next);
  EXPECT_EQ(read_json_file<AnchorRecord>(dir / "anchors" / (*next + ".json"))->parent_anchor_id, tip);
}

}  // namespace
}  // namespace rudivir::trust_directory

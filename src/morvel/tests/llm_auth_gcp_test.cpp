#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/cloud_presets.h"
#include "morvel/llm/chat.h"
#include "morvel/tests/auth_test_support.h"

namespace rudivir::morvel::auth {
namespace {

using namespace auth_testing;

// ---- Google service account ----------------------------------------------------------------

struct RsaKey {
  std::string private_pem;
  std::string public_pem;
};

const RsaKey& test_key() {
  static const RsaKey key = [] {
    RsaKey out;
    std::string path = temp_file("");
    EXPECT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path +
                           " 2>/dev/null && openssl pkey -in " + path + " -pubout -out " + path + ".pub 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream priv(path);
    out.private_pem.assign(std::istreambuf_iterator<char>(priv), {});
    std::ifstream pub(path + ".pub");
    out.public_pem.assign(std::istreambuf_iterator<char>(pub), {});
    std::remove(path.c_str());
    std::remove((path + ".pub").c_str());
    return out;
  }();
  return key;
}

std::string json_text(std::string_view text) {
  std::string out;
  core::JsonWriter w(out);
  w.string(text);
  return out;
}

std::string service_account_json(std::optional<std::string> token_uri = std::nullopt,
                                 std::string private_key = test_key().private_pem) {
  std::string out = R"({"type":"service_account","client_email":"svc@p.iam.example","private_key_id":"kid-1",)"
                    R"("private_key":)" + json_text(private_key);
  if (token_uri) out += R"(,"token_uri":)" + json_text(*token_uri);
  return out + "}";
}

TEST(GcpServiceAccountTest, AssertionVerifiesAndTokenIsCached) {
  LocalServer server([](const ServerRequest&) {
    return ServerReply{200, {}, R"({"access_token":"ya29.tok","expires_in":3600,"token_type":"Bearer","extra":1})"};
  });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
  // The peer checks the expiry against its own clock.
  TestClock clock;
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  clock.ns->store(iat * 1'000'000'000 + 250'000'000);
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto strategy = gcp_auth_from_json(service_account_json(), clock.clocks());
  ASSERT_TRUE(strategy);
  EXPECT_EQ((*strategy)->name(), "gcp_oauth");
  EXPECT_EQ(authorize(**strategy), "Bearer ya29.tok");
  EXPECT_EQ(authorize(**strategy), "Bearer ya29.tok");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(minting(*strategy)->cache().cached_expiry(), clock.now() + 3600s);

  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/token");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form_names(request.body), (std::vector<std::string>{"grant_type", "assertion"}));
  auto fields = form(request.body);
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");

  // PyJWT checks the RS256 signature and the audience.
  std::string pub = temp_file(test_key().public_pem);
  std::string assertion = temp_file(fields["assertion"]);
  std::string output;
  if (FILE* pipe = ::popen(("/usr/bin/python3 " + std::string(RUDIVIR_SOURCE_DIR) +
                            "/src/morvel/tests/peers/jwt_verify.py " + pub + " " + assertion + " " + server.url("/token"))
                               .c_str(),
                           "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::remove(pub.c_str());
  std::remove(assertion.c_str());
  auto verified = core::read_json_value(output);
  ASSERT_TRUE(verified) << output;
  const auto* header = verified->as_object()->get("header")->as_object();
  EXPECT_EQ(header->get("kid")->as_str(), "kid-1");
  EXPECT_EQ(header->get("typ")->as_str(), "JWT");
  const auto* claims = verified->as_object()->get("claims")->as_object();
  EXPECT_EQ(claims->get("iss")->as_str(), "svc@p.iam.example");
  EXPECT_EQ(claims->get("scope")->as_str(), "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(*claims->get("iat")->as_integer(), iat);
  EXPECT_EQ(*claims->get("exp")->as_integer(), iat + 3600);
  EXPECT_FALSE(claims->contains("sub"));

  auto events = auth_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "auth.gcp_oauth.mint.start");
  EXPECT_EQ(events[0].keys, (std::vector<std::string>{"auth_strategy_kind", "scopes_hash"}));
  EXPECT_EQ(events[0].raw.field("scopes_hash"), name_fingerprint("https://www.googleapis.com/auth/cloud-platform"));
  EXPECT_EQ(events[1].name, "auth.gcp_oauth.mint.ok");
  EXPECT_EQ(events[1].keys, (std::vector<std::string>{"auth_strategy_kind", "latency_ms", "scopes_hash"}));
  expect_no_secret(capture, {"ya29", "svc@", fields["assertion"].substr(0, 40)});
}

TEST(GcpServiceAccountTest, FailuresNameTheirSite) {
  struct Case {
    std::string name;
    ServerReply reply;
    std::string account;
    std::string fingerprint;
    std::optional<int> upstream_status;  // the error event's, when one is emitted
    bool error_event;
  };
  const std::vector<Case> cases = {
      {"refused", {401, {}, "denied"}, service_account_json(), "462d882c", 401, true},
      {"expires_in as a text", {200, {}, R"({"access_token":"a","expires_in":"3600"})"}, service_account_json(),
       "e7c34e29", std::nullopt, false},
      {"expires_in negative", {200, {}, R"({"access_token":"a","expires_in":-1})"}, service_account_json(), "e7c34e29",
       std::nullopt, false},
      {"expires_in past the clock", {200, {}, R"({"access_token":"a","expires_in":18446744073709551615})"},
       service_account_json(), "e7c34e29", std::nullopt, false},
      {"trailing data", {200, {}, R"({"access_token":"a","expires_in":1} x)"}, service_account_json(), "e7c34e29",
       std::nullopt, false},
      {"no expires_in", {200, {}, R"({"access_token":"a"})"}, service_account_json(), "e7c34e29", std::nullopt, false},
      {"not a key", {200, {}, "{}"}, service_account_json(std::nullopt, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "bf0145ab", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server([&](const ServerRequest&) { return c.reply; });
    EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
    core::ScopedLogCapture capture(core::LogLevel::Info);
    auto strategy = gcp_auth_from_json(c.account);
    ASSERT_TRUE(strategy);
    EXPECT_EQ(authorize(**strategy),
              "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: " + c.fingerprint + ")");
    auto events = auth_events(capture);
    std::size_t errors = 0;
    for (const auto& e : events) {
      if (e.name != "auth.gcp_oauth.mint.error") continue;
      ++errors;
      EXPECT_EQ(e.level, core::LogLevel::Error);
      EXPECT_EQ(e.keys, (std::vector<std::string>{"auth_strategy_kind", "latency_ms", "scopes_hash", "upstream_status"}));
      EXPECT_EQ(e.raw.field("upstream_status"), std::to_string(*c.upstream_status));
    }
    EXPECT_EQ(errors, c.error_event ? 1u : 0u);
    EXPECT_FALSE(minting(*strategy)->cache().cached_expiry());
    // Nothing is retried inside authorize; the next request tries again.
    const std::size_t sent = server.request_count();
    (void)authorize(**strategy);
    EXPECT_EQ(server.request_count(), c.fingerprint == "bf0145ab" ? 0u : sent + 1);
  }
}

TEST(GcpServiceAccountTest, LoopbackTokenUriInFileAndStallAreNotSent) {
  LocalServer server([](const ServerRequest&) { return ServerReply{200, {}, R"({"access_token":"a","expires_in":1})"}; });
  // A token_uri written in the file is used as written, through the guarded client.
  auto strategy = gcp_auth_from_json(service_account_json(server.url("/token")));
  ASSERT_TRUE(strategy);
  EXPECT_EQ(authorize(**strategy), "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: 048a6182)");
  EXPECT_EQ(server.request_count(), 0u);

  // A token endpoint that stalls frees every waiter at the bound.
  LocalServer stalled([](const ServerRequest&) {
    ServerReply reply{200, {}, R"({"access_token":"a","expires_in":3600})"};
    reply.delay = 60000ms;  // never in time
    return reply;
  });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + stalled.url(""));
  TestClock clock;
  auto slow = gcp_auth_from_json(service_account_json(), clock.clocks(300ms));
  ASSERT_TRUE(slow);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> not_sent{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (authorize(**slow) == "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: 048a6182)") ++not_sent;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(not_sent.load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30000ms);
  EXPECT_FALSE(minting(*slow)->cache().cached_expiry());
}

// ---- discovery -----------------------------------------------------------------------------

TEST(GcpDiscoveryTest, FileTypesAndRefusals) {
  struct Case {
    std::string text;
    std::string outcome;  // kind word, or the error text
  };
  const std::string external_head =
      R"({"type":"external_account","audience":"//iam/pool","subject_token_type":"urn:ietf:params:oauth:token-type:jwt","token_url":"https://sts.googleapis.com/v1/token",)";
  const std::vector<Case> cases = {
      {service_account_json(), "gcp_oauth"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})", "gcp_authorized_user"},
      {external_head + R"("credential_source":{"file":"/f","url":"https://u","format":{"type":"json"}}})",
       "gcp_workload_identity"},
      {R"({"type":"Service_Account"})", "unsupported GCP credential type '<non-canonical:202620a0>' for strategy 'gcp_adc'"},
      {R"({"type":""})", "unsupported GCP credential type '<non-canonical:84222325>' for strategy 'gcp_adc'"},
      {R"({"type":"ABC"})", "unsupported GCP credential type '<non-canonical:a07442eb>' for strategy 'gcp_adc'"},
      {R"({"type":"impersonated_service_account"})",
       "unsupported GCP credential type 'impersonated_service_account' for strategy 'gcp_adc'"},
      {"not json", "auth strategy 'gcp_adc' has no credential configured"},
      {R"({"client_email":"x"})", "auth strategy 'gcp_adc' has no credential configured"},
      {R"({"type":"service_account"} {})", "auth strategy 'gcp_adc' has no credential configured"},
      {R"({"type":"service_account","client_email":"x"})", "auth strategy 'gcp_oauth' has no credential configured"},
      {R"({"type":"service_account","client_email":"x","private_key":"k","client_email":"y"})",
       "auth strategy 'gcp_oauth' has no credential configured"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s"})",
       "auth strategy 'gcp_authorized_user' has no credential configured"},
      {external_head + R"("credential_source":{"url":"https://u","format":null,"unlisted":[1]}})",
       "gcp_workload_identity"},
      {external_head + R"("credential_source":{"format":{"type":"text"}}})",
       "auth strategy 'gcp_workload_identity' has no credential configured"},
      {external_head + R"("credential_source":null})", "auth strategy 'gcp_workload_identity' has no credential configured"},
      {external_head + R"("credential_source":{"file":"/f","file":"/g"}})",
       "auth strategy 'gcp_workload_identity' has no credential configured"},
      {external_head + R"("credential_source":{"url":"https://u","headers":{"a":1}}})",
       "auth strategy 'gcp_workload_identity' has no credential configured"},
      {external_head + R"("credential_source":{"file":"/f","executable":{"command":"x"}}})",
       "auth strategy 'gcp_workload_identity' unsupported configuration: executable credential source not supported"},
  };
  for (const auto& c : cases) {
    auto strategy = gcp_auth_from_json(c.text);
    EXPECT_EQ(strategy ? std::string((*strategy)->name()) : strategy.error().message(), c.outcome) << c.text;
  }

  {
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", "");
    auto metadata = gcp_auth_from_env();
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)->name(), "gcp_metadata");
  }
  {
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/secret-path.json");
    auto missing = gcp_auth_from_env();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "auth strategy 'gcp_adc' has no credential configured");
  }
  {
    std::string path = temp_file(R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})");
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", path);
    auto user = gcp_auth_from_env();
    std::remove(path.c_str());
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)->name(), "gcp_authorized_user");
  }
}

// Every file the environment or a caller names is read the same way: only a regular file
// of bounded size and UTF-8 text is a credential file, and nothing in a file's place (a
// pipe that no one writes, a directory) may hold the caller up.
TEST(GcpDiscoveryTest, CredentialFileKindsFromEnvironmentAndPath) {
  const std::string user = R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  const std::string refused = "auth strategy 'gcp_adc' has no credential configured";
  char dir_template[] = "/tmp/rudivir-gcp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = temp_file(user);
  const std::string oversized = temp_file(user + std::string((1u << 20), ' '));
  // Otherwise a valid file: only the stray byte refuses it.
  std::string stray = user;
  stray.insert(stray.find("\"c\"") + 2, 1, '\xff');
  const std::string not_utf8 = temp_file(stray);

  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {regular, "gcp_authorized_user"}, {fifo, refused},     {dir, refused},
      {oversized, refused},             {not_utf8, refused}, {dir + "/missing.json", refused},
  };
  for (const auto& c : cases) {
    auto describe = [](const auto& strategy) {
      return strategy ? std::string((*strategy)->name()) : strategy.error().message();
    };
    // Run apart so a blocking open fails the case instead of hanging the suite.
    auto from_path = std::async(std::launch::async, [&] { return describe(gcp_strategy_for_path(c.path)); });
    if (from_path.wait_for(10s) != std::future_status::ready) {
      int unblock = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      from_path.wait();
      if (unblock >= 0) ::close(unblock);
      ADD_FAILURE() << "reading " << c.path << " blocked";
      continue;
    }
    EXPECT_EQ(from_path.get(), c.outcome) << c.path;
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", c.path);
    EXPECT_EQ(describe(gcp_auth_from_env()), c.outcome) << c.path;
  }
  {
    // No path: Application Default Credentials, here the metadata server.
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", "");
    auto metadata = gcp_strategy_for_path(std::nullopt);
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)->name(), "gcp_metadata");
  }
  {
    // A named path wins over the environment's.
    EnvVar variable("GOOGLE_APPLICATION_CREDENTIALS", regular);
    auto named = gcp_strategy_for_path(fifo);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(), refused);
  }
  for (const auto& file : {fifo, regular, oversized, not_utf8}) std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

// ---- metadata server and authorized user ---------------------------------------------------

TEST(GcpMetadataTest, FlavorHeaderDefaultLifetimeAndFailures) {
  LocalServer server([](const ServerRequest& r) {
    if (r.header("Metadata-Flavor") != "Google") return ServerReply{403, {}, "no flavor"};
    return ServerReply{200, {}, R"({"access_token":"meta","token_type":"Bearer"})"};
  });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "gcp_metadata=" + server.url(""));
  TestClock clock;
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto strategy = gcp_auth_from_env(clock.clocks());
  ASSERT_TRUE(strategy);
  EXPECT_EQ(authorize(**strategy), "Bearer meta");
  EXPECT_EQ(server.requests()[0].target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
  EXPECT_EQ(minting(*strategy)->cache().cached_expiry(), clock.now() + 3600s);
  auto events = auth_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].keys, (std::vector<std::string>{"auth_strategy_kind"}));
  EXPECT_EQ(events[1].name, "auth.gcp_metadata.mint.ok");
  EXPECT_EQ(events[1].keys, (std::vector<std::string>{"auth_strategy_kind", "latency_ms"}));

  struct Case {
    ServerReply reply;
    std::string fingerprint;
  };
  for (const auto& c : std::vector<Case>{{{500, {}, ""}, "d9996830"},
                                         {{200, {}, R"({"expires_in":5})"}, "7283d7e7"},
                                         {{200, {}, R"([1,2])"}, "7283d7e7"}}) {
    LocalServer failing([&](const ServerRequest&) { return c.reply; });
    EnvVar failing_override(kBaseUrlOverridesEnv.data(), "gcp_metadata=" + failing.url(""));
    auto failing_strategy = gcp_auth_from_env();
    EXPECT_EQ(authorize(**failing_strategy),
              "auth strategy 'gcp_metadata' rejected by upstream (fingerprint: " + c.fingerprint + ")");
  }
}

TEST(GcpAuthorizedUserTest, RefreshGrantAndRefusal) {
  std::atomic<int> status{200};
  LocalServer server([&](const ServerRequest&) {
    return ServerReply{status.load(), {}, R"({"access_token":"user-tok","expires_in":120,"refresh_token":"new"})"};
  });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
  const std::string file =
      R"({"type":"authorized_user","client_id":"cid.apps","client_secret":"s3cr3t","refresh_token":"1//rt&x"})";
  auto strategy = gcp_auth_from_json(file);
  ASSERT_TRUE(strategy);
  {
    core::ScopedLogCapture minted(core::LogLevel::Debug);
    EXPECT_EQ(authorize(**strategy), "Bearer user-tok");
    expect_no_secret(minted, {"s3cr3t", "1//rt", "user-tok", "cid.apps"});
  }
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path(), "/token");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_EQ(form_names(request.body),
            (std::vector<std::string>{"grant_type", "client_id", "client_secret", "refresh_token"}));
  EXPECT_EQ(form(request.body),
            (std::map<std::string, std::string>{
                {"grant_type", "refresh_token"}, {"client_id", "cid.apps"}, {"client_secret", "s3cr3t"}, {"refresh_token", "1//rt&x"}}));

  status = 400;
  auto refused = gcp_auth_from_json(file);
  core::ScopedLogCapture capture(core::LogLevel::Info);
  EXPECT_EQ(authorize(**refused),
            "auth strategy 'gcp_authorized_user' rejected by upstream (fingerprint: a4e868b6)");
  auto events = auth_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "auth.gcp_authorized_user.mint.error");
  EXPECT_EQ(events[1].keys, (std::vector<std::string>{"auth_strategy_kind", "latency_ms", "upstream_status"}));
  EXPECT_EQ(events[1].raw.field("upstream_status"), "400");
  expect_no_secret(capture, {"s3cr3t", "1//rt"});
}

// ---- workload identity ---------------------------------------------------------------------

TEST(GcpWorkloadIdentityTest, FileSourceStsAndImpersonation) {
  std::mutex mutex;
  std::vector<ServerRequest> seen;
  LocalServer server([&](const ServerRequest& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
    if (r.path() == "/sts") return ServerReply{200, {}, R"({"access_token":"sts-tok","token_type":"Bearer"})"};
    return ServerReply{200, {}, R"({"accessToken":"sa-tok","expireTime":"2030-01-01T00:00:10.5Z"})"};
  });
  std::string subject = temp_file("subject-jwt\n");
  // The local token service stands in for Google's, as the operator's override names it.
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
  auto file = [&](bool impersonate) {
    std::string out = R"({"type":"external_account","audience":"//iam.googleapis.com/pool","subject_token_type":"urn:ietf:params:oauth:token-type:jwt","token_url":")" +
                      server.url("/sts") + "\",";
    if (impersonate) out += R"("service_account_impersonation_url":")" + server.url("/imp") + "\",";
    return out + R"("credential_source":{"file":")" + subject + R"(","format":{"type":"text"}}})";
  };
  TestClock clock;
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto plain = gcp_auth_from_json(file(false), clock.clocks());
  ASSERT_TRUE(plain);
  EXPECT_EQ(authorize(**plain), "Bearer sts-tok");
  EXPECT_EQ(minting(*plain)->cache().cached_expiry(), clock.now() + 3600s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(form_names(seen[0].body), (std::vector<std::string>{"grant_type", "requested_token_type", "audience",
                                                                "scope", "subject_token", "subject_token_type"}));
  auto fields = form(seen[0].body);
  EXPECT_EQ(fields["subject_token"], "subject-jwt");
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(fields["requested_token_type"], "urn:ietf:params:oauth:token-type:access_token");
  EXPECT_EQ(fields["audience"], "//iam.googleapis.com/pool");
  EXPECT_EQ(fields["scope"], "https://www.googleapis.com/auth/cloud-platform");

  auto impersonated = gcp_auth_from_json(file(true), clock.clocks());
  ASSERT_TRUE(impersonated);
  EXPECT_EQ(authorize(**impersonated), "Bearer sa-tok");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer sts-tok");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, R"({"scope":["https://www.googleapis.com/auth/cloud-platform"],"lifetime":"3600s"})");
  EXPECT_EQ(minting(*impersonated)->cache().cached_expiry(), Clock::time_point(std::chrono::seconds(1893456010)));

  auto events = auth_events(capture);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "auth.gcp_workload_identity.mint.start");
  EXPECT_EQ(events[1].name, "auth.gcp_workload_identity.mint.ok");
  EXPECT_EQ(events[1].keys, (std::vector<std::string>{"auth_strategy_kind", "latency_ms"}));
  expect_no_secret(capture, {"subject-jwt", "sts-tok", "sa-tok", subject, "//iam.googleapis.com/pool"});
  std::remove(subject.c_str());
}

// A pipe named as the subject-token file is refused at once, never waited on.
TEST(GcpWorkloadIdentityTest, SubjectFileThatIsAPipeIsRefused) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    ++calls;
    return ServerReply{200, {}, R"({"access_token":"sts-tok","token_type":"Bearer"})"};
  });
  std::string fifo = temp_file("") + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
  const std::string json =
      R"({"type":"external_account","audience":"//iam.googleapis.com/pool","subject_token_type":"urn:ietf:params:oauth:token-type:jwt","token_url":")" +
      server.url("/sts") + R"(","credential_source":{"file":")" + fifo + R"(","format":{"type":"text"}}})";
  TestClock clock;
  auto strategy = gcp_auth_from_json(json, clock.clocks());
  ASSERT_TRUE(strategy);
  auto done = std::async(std::launch::async, [&] { return authorize(**strategy); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the mint waited on the pipe";
  EXPECT_EQ(done.get().rfind("auth strategy 'gcp_workload_identity'", 0), 0u);
  EXPECT_EQ(calls.load(), 0);
  std::remove(fifo.c_str());
}

TEST(GcpWorkloadIdentityTest, UrlSourceAndFailures) {
  struct Case {
    std::string name;
    std::string source_body;
    int source_status;
    std::string sts_body;
    std::string format;
    std::string expected;  // header or fingerprint
  };
  const std::vector<Case> cases = {
      {"json member", R"({"id_token":"subj"})", 200, R"({"access_token":"ok","expires_in":60})",
       R"({"type":"json","subject_token_field_name":"id_token"})", "Bearer ok"},
      {"default member", R"({"access_token":"subj"})", 200, R"({"access_token":"ok"})", R"({"type":"json"})", "Bearer ok"},
      {"empty member", R"({"access_token":""})", 200, "", R"({"type":"json"})", "9d91a0ad"},
      {"array body", R"([1])", 200, "", R"({"type":"json"})", "9d91a0ad"},
      {"not json", "nope", 200, "", R"({"type":"json"})", "b739c033"},
      {"blank text", " \n\t", 200, "", R"({"type":"text"})", "2e189190"},
      {"source refused", "", 404, "", R"({"type":"text"})", "96771f3d"},
      {"sts expires_in null", "subj", 200, R"({"access_token":"ok","expires_in":null})", R"({"type":"text"})", "23bb851a"},
      {"sts expires_in text", "subj", 200, R"({"access_token":"ok","expires_in":"60"})", R"({"type":"text"})", "23bb851a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source_header;
    LocalServer server([&](const ServerRequest& r) {
      if (r.path() == "/subject") {
        source_header = r.header("X-Ident");
        return ServerReply{c.source_status, {}, c.source_body};
      }
      return ServerReply{200, {}, c.sts_body};
    });
    EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
    std::string file =
        R"({"type":"external_account","audience":"a","subject_token_type":"t","token_url":")" + server.url("/sts") +
        R"(","credential_source":{"url":")" + server.url("/subject") + R"(","headers":{"X-Ident":"v1"},"format":)" +
        c.format + "}}";
    core::ScopedLogCapture capture(core::LogLevel::Info);
    auto strategy = gcp_auth_from_json(file);
    ASSERT_TRUE(strategy);
    auto result = authorize(**strategy);
    if (c.expected.starts_with("Bearer")) {
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(source_header, "v1");
    } else {
      EXPECT_EQ(result,
                "auth strategy 'gcp_workload_identity' rejected by upstream (fingerprint: " + c.expected + ")");
      auto events = auth_events(capture);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].name, "auth.gcp_workload_identity.mint.error");
      EXPECT_EQ(events[1].level, core::LogLevel::Error);
    }
  }
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=http://127.0.0.1:1");
  auto missing_file = gcp_auth_from_json(
      R"({"type":"external_account","audience":"a","subject_token_type":"t","token_url":"http://127.0.0.1:1/sts","credential_source":{"file":"/nonexistent/token"}})");
  ASSERT_TRUE(missing_file);
  EXPECT_EQ(authorize(**missing_file),
            "auth strategy 'gcp_workload_identity' rejected by upstream (fingerprint: 840f8e13)");
}

// A credential file cannot send the subject token or the bearer token where it likes:
// only to Google's API hosts over https, or to the origin the operator's override names.
TEST(GcpWorkloadIdentityTest, TokenEndpointsMustBeGooglesOrNamedByTheOperator) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    ++calls;
    return ServerReply{200, {}, R"({"access_token":"sts-tok","token_type":"Bearer"})"};
  });
  const std::string subject = temp_file("subject-jwt");
  auto file = [&](const std::string& token_url, std::optional<std::string> impersonation) {
    std::string out = R"({"type":"external_account","audience":"//iam.googleapis.com/pool","subject_token_type":"t","token_url":")" +
                      token_url + "\",";
    if (impersonation) out += R"("service_account_impersonation_url":")" + *impersonation + "\",";
    return out + R"("credential_source":{"file":")" + subject + R"("}})";
  };
  const std::string google_sts = "https://sts.googleapis.com/v1/token";
  const std::string google_imp =
      "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com:generateAccessToken";
  const std::string refused_token =
      "auth strategy 'gcp_workload_identity' unsupported configuration: token_url must be an https URL on a Google API "
      "host (googleapis.com or a subdomain of it), or the origin of the google_oauth entry of RUDIVIR_BASE_URL_OVERRIDES";
  const std::string refused_imp =
      "auth strategy 'gcp_workload_identity' unsupported configuration: service_account_impersonation_url must be an "
      "https URL on a Google API host (googleapis.com or a subdomain of it), or the origin of the google_oauth entry "
      "of RUDIVIR_BASE_URL_OVERRIDES";
  struct Case {
    std::string name;
    std::string token_url;
    std::optional<std::string> impersonation;
    std::string outcome;  // "ok" or the error
  };
  const std::vector<Case> without_override = {
      {"google sts", google_sts, std::nullopt, "ok"},
      {"google sts and impersonation", google_sts, google_imp, "ok"},
      {"the bare domain", "https://googleapis.com/token", std::nullopt, "ok"},
      {"plain http to google", "http://sts.googleapis.com/v1/token", std::nullopt, refused_token},
      {"a look-alike host", "https://sts.googleapis.com.evil.example/v1/token", std::nullopt, refused_token},
      {"a suffix without the dot", "https://evilgoogleapis.com/v1/token", std::nullopt, refused_token},
      {"another host", "https://sts.example/v1/token", std::nullopt, refused_token},
      {"a local service not named", server.url("/sts"), std::nullopt, refused_token},
      {"not a URL", "sts", std::nullopt, refused_token},
      {"impersonation elsewhere", google_sts, "https://collector.example/imp", refused_imp},
  };
  for (const Case& c : without_override) {
    SCOPED_TRACE(c.name);
    auto strategy = gcp_auth_from_json(file(c.token_url, c.impersonation));
    EXPECT_EQ(strategy ? std::string("ok") : strategy.error().message(), c.outcome);
  }
  EXPECT_EQ(calls.load(), 0);
  {
    EnvVar overrides(kBaseUrlOverridesEnv.data(), "google_oauth=" + server.url(""));
    auto named = gcp_auth_from_json(file(server.url("/sts"), std::nullopt));
    ASSERT_TRUE(named);
    EXPECT_EQ(authorize(**named), "Bearer sts-tok");
    EXPECT_EQ(calls.load(), 1);
    // Only that origin: another port of the same host is not named.
    auto other_port = gcp_auth_from_json(file("http://127.0.0.1:1/sts", std::nullopt));
    ASSERT_FALSE(other_port);
    EXPECT_EQ(other_port.error().message(), refused_token);
  }
  std::remove(subject.c_str());
}

}  // namespace
}  // namespace rudivir::morvel::auth

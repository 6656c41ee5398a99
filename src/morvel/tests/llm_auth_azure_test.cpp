#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel/llm/auth/azure_entra.h"
#include "morvel/llm/chat.h"
#include "morvel/tests/auth_test_support.h"

namespace rudivir::morvel::auth {
namespace {

using namespace auth_testing;

// ---- Azure Entra ---------------------------------------------------------------------------

TEST(AzureEntraTest, ModesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> key, token_file, tenant, client, managed;
    std::string outcome;  // the mode's probe result
  };
  const std::vector<Case> cases = {
      {"k", "/f", "t", "c", std::nullopt, "api-key"},
      {std::nullopt, "/f", "t", "c", std::nullopt, "workload"},
      {std::nullopt, std::nullopt, "t", "c", std::nullopt, "managed"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1", "managed"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "TRUE", "managed"},
      {std::nullopt, "/f", "t", std::nullopt, "True", "auth strategy 'azure_entra' has no credential configured"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "True",
       "auth strategy 'azure_entra' has no credential configured"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "yes",
       "auth strategy 'azure_entra' has no credential configured"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "auth strategy 'azure_entra' has no credential configured"},
  };
  // The probes' mints fail at connect; their start events name the mode.
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "azure_login=http://127.0.0.1:1,azure_imds=http://127.0.0.1:1");
  for (const auto& c : cases) {
    EnvVar key("AZURE_OPENAI_API_KEY", c.key), file("AZURE_FEDERATED_TOKEN_FILE", c.token_file),
        tenant("AZURE_TENANT_ID", c.tenant), client("AZURE_CLIENT_ID", c.client),
        managed("AZURE_USE_MANAGED_IDENTITY", c.managed);
    auto strategy = azure_entra_from_env();
    std::string outcome;
    if (!strategy) {
      outcome = strategy.error().message();
    } else {
      EXPECT_EQ((*strategy)->name(), "azure_entra");
      auto tokens = minting(*strategy);
      if (!tokens) {
        outcome = "api-key";
      } else {
        core::ScopedLogCapture capture(core::LogLevel::Info);
        (void)authorize(**strategy);
        auto events = auth_events(capture);
        outcome = events.empty() ? "none" : events[0].raw.field("mode");
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.managed.value_or("-");
  }
}

TEST(AzureEntraTest, ApiKeyHeaderAndRefusal) {
  http::Request request;
  ASSERT_TRUE(azure_entra_api_key("abc123")->apply(request));
  EXPECT_EQ(request.headers, (std::vector<http::Header>{{"api-key", "abc123"}}));
  EXPECT_EQ(authorize(*azure_entra_api_key("ab c\xff")), "auth strategy 'azure_entra' api_key contains a control character or non-ASCII byte (len=5)");
}

TEST(AzureEntraTest, ManagedIdentityQueryAndLifetimes) {
  std::string answer;
  std::mutex mutex;
  LocalServer server([&](const ServerRequest& r) {
    if (r.header("Metadata") != "true") return ServerReply{400, {}, "metadata header required"};
    std::lock_guard lock(mutex);
    return ServerReply{200, {}, answer};
  });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "azure_imds=" + server.url(""));
  struct Case {
    std::string expires_in;  // JSON member text, or empty for none
    std::chrono::seconds lifetime;
  };
  for (const auto& c : std::vector<Case>{{R"("3599")", 3599s}, {R"("+12")", 12s}, {"-1", 3600s}, {R"("-5")", 3600s},
                                         {"1.5", 3600s}, {"", 3600s}, {"86400", 86400s}, {"null", 3600s}}) {
    {
      std::lock_guard lock(mutex);
      answer = R"({"access_token":"imds")" + (c.expires_in.empty() ? "" : R"(,"expires_in":)" + c.expires_in) + "}";
    }
    TestClock clock;
    core::ScopedLogCapture capture(core::LogLevel::Info);
    auto strategy = azure_entra_managed(AzureManaged{}, clock.clocks());
    EXPECT_EQ(authorize(*strategy), "Bearer imds") << c.expires_in;
    EXPECT_EQ(minting(strategy)->cache().cached_expiry(), clock.now() + c.lifetime) << c.expires_in;
    auto events = auth_events(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].keys, (std::vector<std::string>{"auth_strategy_kind", "mode", "tenant_hash"}));
    EXPECT_EQ(events[0].raw.field("tenant_hash"), "<system>");
    EXPECT_EQ(events[1].keys, (std::vector<std::string>{"auth_strategy_kind", "mode", "tenant_hash", "latency_ms"}));
  }
  const auto system = server.requests().front();
  EXPECT_EQ(system.target, "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                               std::string("https%3A%2F%2Fcognitiveservices.azure.com%2F.default"));

  auto user = azure_entra_managed(AzureManaged{std::string("client-1")});
  EXPECT_EQ(authorize(*user), "Bearer imds");
  EXPECT_EQ(server.requests().back().target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fcognitiveservices.azure.com%2F.default&client_id=client-1");

  // After invalidate the next request mints although the token had hours left.
  const std::size_t before = server.request_count();
  ASSERT_TRUE(test_support::run(user->invalidate()));
  EXPECT_EQ(authorize(*user), "Bearer imds");
  EXPECT_EQ(server.request_count(), before + 1);
}

TEST(AzureEntraTest, WorkloadIdentityExchangeAndFailures) {
  std::string answer = R"({"access_token":"entra-tok","expires_in":3000})";
  LocalServer server([&](const ServerRequest&) { return ServerReply{200, {}, answer}; });
  EnvVar overrides(kBaseUrlOverridesEnv.data(), "azure_login=" + server.url(""));
  std::string token_file = temp_file("  fed.jwt.value \n");
  TestClock clock;
  auto strategy = azure_entra_workload(AzureWorkload{"tenant-1", "client-1", token_file}, clock.clocks());
  {
    core::ScopedLogCapture minted(core::LogLevel::Debug);
    EXPECT_EQ(authorize(*strategy), "Bearer entra-tok");
    expect_no_secret(minted, {"fed.jwt", "entra-tok", "tenant-1", "client-1", token_file});
  }
  EXPECT_EQ(minting(strategy)->cache().cached_expiry(), clock.now() + 3000s);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.target, "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(form_names(request.body),
            (std::vector<std::string>{"grant_type", "client_id", "client_assertion_type", "client_assertion", "scope"}));
  EXPECT_EQ(form(request.body)["client_assertion"], "fed.jwt.value");
  EXPECT_EQ(form(request.body)["scope"], "https://cognitiveservices.azure.com/.default");

  struct Case {
    std::string file_content;
    std::string answer;
    std::string fingerprint;
  };
  for (const auto& c : std::vector<Case>{{" \n\t ", answer, "78e886ad"},
                                         {"tok", R"({"access_token":"x","expires_in":"3600"})", "5fcde894"},
                                         {"tok", R"({"expires_in":10})", "5fcde894"}}) {
    answer = c.answer;
    std::string path = temp_file(c.file_content);
    core::ScopedLogCapture capture(core::LogLevel::Info);
    auto failing = azure_entra_workload(AzureWorkload{"tenant-1", "client-1", path});
    EXPECT_EQ(authorize(*failing),
              "auth strategy 'azure_entra' rejected by upstream (fingerprint: " + c.fingerprint + ")");
    auto events = auth_events(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "auth.azure_entra.mint.error");
    EXPECT_EQ(events[1].raw.field("mode"), "workload");
    EXPECT_EQ(events[1].raw.field("tenant_hash"), name_fingerprint("tenant-1"));
    std::remove(path.c_str());
  }
  // A tenant id is one path segment: anything else never reaches the login host.
  const std::size_t sent = server.request_count();
  for (const char* tenant : {"../common", "t/x", "t?x=1", ".."}) {
    auto spliced = azure_entra_workload(AzureWorkload{tenant, "client-1", token_file});
    EXPECT_EQ(authorize(*spliced), "auth strategy 'azure_entra' rejected by upstream (fingerprint: 173cf99d)") << tenant;
  }
  EXPECT_EQ(server.request_count(), sent);
  auto unreadable = azure_entra_workload(AzureWorkload{"tenant-1", "client-1", "/nonexistent/token"});
  EXPECT_EQ(authorize(*unreadable), "auth strategy 'azure_entra' rejected by upstream (fingerprint: 5aed73f6)");
  // A pipe in the token file's place is refused at once, never waited on.
  const std::string fifo = token_file + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = azure_entra_workload(AzureWorkload{"tenant-1", "client-1", fifo});
  auto done = std::async(std::launch::async, [&] { return authorize(*piped); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the mint waited on the pipe";
  EXPECT_EQ(done.get(), "auth strategy 'azure_entra' rejected by upstream (fingerprint: 5aed73f6)");
  EXPECT_EQ(server.request_count(), sent);
  std::remove(fifo.c_str());
  std::remove(token_file.c_str());
}

}  // namespace
}  // namespace rudivir::morvel::auth

/*
 * Pins the exact error texts and URL forms that callers of the MCP HTTP and SSE transports see. A
 * table runs single URLs through mcp_check_server_url under a chosen policy, then the transport
 * constructors are checked to apply those same verdicts and to store the URL in the right form.
 * The last test covers the error built when a session recovery fails. Texts are compared whole, so
 * rewording a message means changing it here too.
 */
#include "mcp/url_checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/transport/http.h"
#include "mcp/transport/sse.h"

namespace rudivir::mcp {
namespace {

// The refusal expected under RefusePrivate; unlike the text below, it names no policy.
constexpr const char* kPrivate = "MCP transport error: URL points to private network";

// Builds the refusal expected under the other policies, where `policy` is the enumerator's name as
// the message spells it.
std::string first_hop(std::string_view policy) {
  return fmt::format(
      "MCP transport error: URL points to a private network address that first-hop policy {} does not admit "
      "(link-local, CGNAT and cloud-metadata addresses are refused under every policy)",
      policy);
}

TEST(McpCheckServerUrl, JudgesUrlsUnderEachPolicy) {
  using P = PrivateAddressPolicy;
  struct Case {
    const char* url;
    P policy;
    std::optional<std::string> error;  // nothing: admitted
  };
  const std::string both = first_hop("AllowInternalUnicastAndLoopback");
  // Several URLs recur under different policies, so a row tests the pair and not the address
  // alone. In the numeric forms, 0x7f is 127 and the final 1 fills the remaining three bytes,
  // while 2130706433 is 127 * 2^24 + 1; both denote 127.0.0.1.
  const Case cases[] = {
      {"not a url", P::RefusePrivate, "MCP transport error: invalid URL: missing-scheme-non-relative-URL"},
      {"ftp://files.example.com/x", P::RefusePrivate,
       "MCP transport error: unsupported URL scheme 'ftp': only http and https are allowed"},
      {"HTTPS://Example.COM/mcp", P::RefusePrivate, std::nullopt},
      {"https://mcp.example.com/", P::AllowInternalUnicastAndLoopback, std::nullopt},
      {"http://10.0.0.5/mcp", P::RefusePrivate, kPrivate},
      {"http://10.0.0.5/mcp", P::AllowInternalUnicastAndLoopback, std::nullopt},
      {"http://10.0.0.5/mcp", P::AllowLoopback, first_hop("AllowLoopback")},
      {"http://169.254.169.254/latest", P::RefusePrivate, kPrivate},
      {"http://169.254.169.254/latest", P::AllowInternalUnicastAndLoopback, both},
      {"http://100.100.100.200/", P::AllowInternalUnicastAndLoopback, both},
      {"http://[fe80::1]/", P::AllowInternalUnicastAndLoopback, both},
      {"http://localhost:8080/mcp", P::RefusePrivate, kPrivate},
      {"http://api.localhost./mcp", P::AllowInternalUnicast, first_hop("AllowInternalUnicast")},
      {"http://localhost:8080/mcp", P::AllowLoopback, std::nullopt},
      {"http://127.0.0.1:9/", P::AllowLoopback, std::nullopt},
      {"http://127.0.0.1:9/", P::AllowInternalUnicast, first_hop("AllowInternalUnicast")},
      // WHATWG forms of loopback are judged as the address they denote.
      {"http://0x7f.1/", P::RefusePrivate, kPrivate},
      {"http://2130706433/", P::RefusePrivate, kPrivate},
      {"http://[::1]/", P::RefusePrivate, kPrivate},
      {"http://[::ffff:127.0.0.1]/", P::RefusePrivate, kPrivate},
      {"http://[fd00::5]/", P::AllowInternalUnicast, std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row shares the assertions below, so the URL is attached to their failure output.
    SCOPED_TRACE(c.url);
    auto checked = mcp_check_server_url(c.url, c.policy);
    if (!c.error) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from an admitted URL.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT leaves the test here, because the lines below need an error to read; rows after a
      // wrongly admitted URL do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), McpErrorKind::Transport);
      EXPECT_EQ(checked.error().message(), *c.error);
    }
  }
}

TEST(McpTransportConstructors, KeepTheUrlFormTheirPathNeeds) {
  auto guarded = HttpTransport::guarded("HTTPS://MCP.Example.com");
  ASSERT_TRUE(guarded) << guarded.error().message();
  // The guarded form is normalized: scheme and host in lower case, and "/" added for the empty
  // path.
  EXPECT_EQ(guarded->url(), "https://mcp.example.com/");
  EXPECT_FALSE(guarded->session_id());
  EXPECT_FALSE(guarded->protocol_version());

  auto trusted = HttpTransport::trusted("HTTP://10.0.0.5:8080");
  ASSERT_TRUE(trusted) << trusted.error().message();
  // The trusted form keeps the caller's spelling, with the upper-case scheme and no slash added.
  EXPECT_EQ(trusted->url(), "HTTP://10.0.0.5:8080");

  auto by_policy = HttpTransport::with_policy("http://127.0.0.1:9", PrivateAddressPolicy::AllowLoopback);
  ASSERT_TRUE(by_policy);
  EXPECT_EQ(by_policy->url(), "http://127.0.0.1:9/");

  auto refused = HttpTransport::guarded("http://10.0.0.5/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPrivate);
  auto metadata = HttpTransport::trusted("http://169.254.169.254/");
  ASSERT_FALSE(metadata);
  // Even trusted() refuses the metadata address, with the text of AllowInternalUnicastAndLoopback.
  EXPECT_EQ(metadata.error().message(), first_hop("AllowInternalUnicastAndLoopback"));

  auto sse = SseTransport::trusted("http://127.0.0.1:9/sse///");
  ASSERT_TRUE(sse);
  // All three trailing slashes go before "/message" is appended, so "/sse///" gives "/sse/message"
  // and no empty path segments.
  EXPECT_EQ(sse->message_url(), "http://127.0.0.1:9/sse/message");
  auto sse_guarded = SseTransport::guarded("http://localhost:9/");
  ASSERT_FALSE(sse_guarded);
  EXPECT_EQ(sse_guarded.error().message(), kPrivate);
}

TEST(SessionRecoveryError, ReportsTheStatusOfTheFailureThatBlocksTheCaller) {
  const McpError request = McpError::http(404, "gone");
  // Shared start of both texts: the original request's error, then the recovery notice, up to the
  // point where the wording depends on whose status is reported.
  const std::string prefix =
      "MCP HTTP error: status=404 gone; the automatic session recovery that followed FAILED while re-running the "
      "handshake, so the session is still expired — the status reported here is ";

  // The handshake failed with a status of its own, so 401 replaces the request's 404.
  McpError with_status = session_recovery_error(request, McpError::http(401, "unauthorized"), 404);
  EXPECT_EQ(with_status.kind(), McpErrorKind::Http);
  EXPECT_EQ(with_status.status(), 401);
  EXPECT_EQ(std::string(with_status.text()),
            prefix + "the HANDSHAKE's, because that is the condition now blocking the caller: MCP HTTP error: "
                     "status=401 unauthorized");

  // A connection error has no HTTP status, so the 404 passed as the last argument is reported. The
  // credentials in the URL must come out as "***" in the final text.
  McpError without_status =
      session_recovery_error(request, McpError::connection_error("failed to connect to https://u:p@h/: refused"), 404);
  EXPECT_EQ(without_status.status(), 404);
  EXPECT_EQ(std::string(without_status.text()),
            prefix +
                "the ORIGINAL request's, because the replacement handshake failed without an HTTP status of its own to "
                "report: MCP connection error: failed to connect to https://***@h/: refused");
}

}  // namespace
}  // namespace rudivir::mcp

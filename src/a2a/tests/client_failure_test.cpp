// Failure kinds on errors and the mapping of an agent's JSON-RPC error back into
// an A2aError, with its details checked.
#include <gtest/gtest.h>

#include "a2a/client_failure.h"
#include "a2a/jsonrpc.h"
#include "core/json.h"

namespace rudivir::a2a {
namespace {

JsonRpcError remote(std::int32_t code, std::string message, std::optional<std::string> data = std::nullopt) {
  JsonRpcError e;
  e.code = code;
  e.message = std::move(message);
  if (data) e.data = core::JsonText::parse(*data).value();
  return e;
}

const std::string kDisclosure = std::string(kRequiredFieldDisclosureType);

TEST(A2aClientFailure, KindsHaveFixedOrderAndWireNames) {
  const std::vector<std::pair<ClientFailureKind, std::string>> names = {
      {ClientFailureKind::PolicyDenied, "POLICY_DENIED"},     {ClientFailureKind::DnsFailed, "DNS_FAILED"},
      {ClientFailureKind::ConnectionFailed, "CONNECTION_FAILED"}, {ClientFailureKind::TimedOut, "TIMED_OUT"},
      {ClientFailureKind::NetworkFailed, "NETWORK_FAILED"},   {ClientFailureKind::Undetermined, "UNDETERMINED"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(wire_name(names[i].first), names[i].second);
    if (names[i].first == ClientFailureKind::Undetermined) continue;
    // Every readable kind reads back as itself.
    EXPECT_EQ(client_failure_kind(attach_client_failure(A2aError::make(A2aErrorKind::InternalError, "x"), names[i].first)),
              names[i].first);
  }
}

TEST(A2aClientFailure, AttachingReplacesTheEarlierKindAndReadingToleratesNothingElse) {
  A2aError e = A2aError::make(A2aErrorKind::InternalError, "down");
  e.details.push_back(bad_request_detail({{"f", "d"}}));
  e = attach_client_failure(std::move(e), ClientFailureKind::TimedOut);
  e = attach_client_failure(std::move(e), ClientFailureKind::PolicyDenied);
  ASSERT_EQ(e.details.size(), 3u);
  EXPECT_EQ(e.details[0].type, kErrorInfoType);
  EXPECT_EQ(e.details[1].type, kBadRequestType);
  EXPECT_EQ(e.details[2].type, kClientFailureType);
  EXPECT_EQ(client_failure_kind(e), ClientFailureKind::PolicyDenied);
  EXPECT_EQ(client_failure_kind(A2aError::make(A2aErrorKind::InternalError, "x")), std::nullopt);

  // Written to the wire, the other details stay and the client-failure one does not.
  std::string wire;
  core::JsonWriter w(wire);
  write_jsonrpc_error(w, e);
  EXPECT_EQ(wire.find("a2a-client-failure"), std::string::npos);
  EXPECT_NE(wire.find("google.rpc.BadRequest"), std::string::npos);

  for (const core::Value& kind : {core::Value("timed_out"), core::Value(5), core::Value("UNDETERMINED")}) {
    A2aError odd = A2aError::make(A2aErrorKind::InternalError, "x");
    odd.details.push_back(ErrorDetail{std::string(kClientFailureType), {{"kind", kind.clone()}}});
    EXPECT_EQ(client_failure_kind(odd), ClientFailureKind::Undetermined);
  }
  A2aError bare = A2aError::make(A2aErrorKind::InternalError, "x");
  bare.details.push_back(ErrorDetail{std::string(kClientFailureType), {}});
  EXPECT_EQ(client_failure_kind(bare), ClientFailureKind::Undetermined);
}

TEST(A2aClientFailure, TransportFailuresBecomeInternalErrorsNamingTheRequest) {
  A2aError e = transport_failure_error(TransportMethod::Post, "http://u:secret@agent.test/rpc",
                                       ClientFailure{ClientFailureKind::TimedOut, "operation timed out"});
  EXPECT_EQ(e.kind, A2aErrorKind::InternalError);
  EXPECT_TRUE(e.message.starts_with("POST http://")) << e.message;
  EXPECT_TRUE(e.message.ends_with("agent.test/rpc failed: operation timed out")) << e.message;
  EXPECT_EQ(e.message.find("secret"), std::string::npos);
  EXPECT_EQ(client_failure_kind(e), ClientFailureKind::TimedOut);
}

TEST(A2aRemoteError, CodesMapToKindsAndUnknownCodesAreNamed) {
  A2aError known = map_remote_error(remote(-32001, "gone"));
  EXPECT_EQ(known, A2aError::make(A2aErrorKind::TaskNotFound, "gone"));
  EXPECT_EQ(map_remote_error(remote(-32602, "")), A2aError::make(A2aErrorKind::InvalidParams, ""));
  EXPECT_EQ(map_remote_error(remote(-32001, "gone", "null")), known);

  EXPECT_EQ(map_remote_error(remote(-32099, "gone")),
            A2aError::make(A2aErrorKind::InternalError,
                           "agent returned JSON-RPC error code -32099 (not defined by A2A v1.0): gone"));
  const std::string disclosure = R"([{"@type":")" + kDisclosure + R"(","reason":"r"}])";
  A2aError marked = map_remote_error(remote(-32099, "gone", disclosure));
  EXPECT_EQ(marked.kind, A2aErrorKind::InvalidAgentResponse);
  EXPECT_EQ(marked.message, "Invalid remote disclosure error code");
  EXPECT_EQ(marked.details.size(), 2u);
  A2aError internal = map_remote_error(remote(-32603, "boom", disclosure));
  EXPECT_EQ(internal.kind, A2aErrorKind::InternalError);
  EXPECT_EQ(internal.message, "boom");
  ASSERT_EQ(internal.details.size(), 2u);
  EXPECT_EQ(internal.details[1], (ErrorDetail{kDisclosure, {{"reason", core::Value("r")}}}));
}

TEST(A2aRemoteError, DetailsAreCheckedAndClientFailuresFromAgentsDropped) {
  struct Case {
    std::string data;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{R"({"@type":"x"})", "Invalid remote error details"},
                                         {"[1]", "Invalid remote error detail"},
                                         {"[{}]", "Remote error detail type missing"},
                                         {R"([{"@type":5}])", "Remote error detail type missing"},
                                         {R"([{"@type":"t"},"late"])", "Invalid remote error detail"}}) {
    EXPECT_EQ(map_remote_error(remote(-32001, "gone", c.data)),
              A2aError::make(A2aErrorKind::InvalidAgentResponse, c.message))
        << c.data;
  }
  A2aError forged = map_remote_error(
      remote(-32603, "x", R"([{"@type":")" + std::string(kClientFailureType) + R"(","kind":"TIMED_OUT"}])"));
  EXPECT_EQ(forged.details.size(), 1u);
  EXPECT_EQ(client_failure_kind(forged), std::nullopt);

  A2aError kept = map_remote_error(
      remote(-32001, "gone", R"([{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"R","domain":"d","metadata":{"k":"v"}}])"));
  ASSERT_EQ(kept.details.size(), 2u);
  EXPECT_EQ(kept.details[0], a2a_error_info_detail("TASK_NOT_FOUND"));
  EXPECT_EQ(kept.details[1].type, kErrorInfoType);
  EXPECT_EQ(kept.details[1].members.at("reason"), core::Value("R"));
  EXPECT_EQ(kept.details[1].members.at("metadata"), core::read_json_value(R"({"k":"v"})").value());
  EXPECT_EQ(kept.details[1].members.size(), 3u);
}

}  // namespace
}  // namespace rudivir::a2a

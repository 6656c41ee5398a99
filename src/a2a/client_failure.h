// The two sorts of client failure that need more than a kind and a message: an
// operational failure marked with a client-failure detail naming its kind, and an
// agent's JSON-RPC error mapped back into an A2aError with its details checked.
#pragma once

#include <optional>
#include <string_view>

#include "a2a/error.h"
#include "a2a/jsonrpc_error.h"
#include "a2a/transport.h"

namespace rudivir::a2a {

// "POLICY_DENIED", ..., "UNDETERMINED".
std::string_view wire_name(ClientFailureKind kind) noexcept;

// The error with exactly one client-failure detail, the last, carrying `kind`.
A2aError attach_client_failure(A2aError error, ClientFailureKind kind);

// The kind of the first client-failure detail: none without one, UNDETERMINED
// when its kind cannot be read.
std::optional<ClientFailureKind> client_failure_kind(const A2aError& error);

// INTERNAL_ERROR "{method} {url} failed: {message}" with the failure's kind.
A2aError transport_failure_error(TransportMethod method, std::string_view url, const ClientFailure& failure);

// An agent's error object as an A2aError; malformed details become
// INVALID_AGENT_RESPONSE, and client-failure details from the agent are dropped.
A2aError map_remote_error(const JsonRpcError& remote);

}  // namespace rudivir::a2a

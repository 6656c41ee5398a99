// The built-in requirement registry of A2A 1.0 and the built-in conformance vector
// catalogue, stored exactly as published.
#include "a2a/conformance.h"

namespace rudivir::a2a {

// The including header declares this extern; without that, a const at namespace scope would be
// local to this source. The delimiter "json" is needed because the text contains a closing bracket
// followed by a quote, which would end a plain raw string. The loader reads only the rows,
// "totals" and "jsonrpc_scope" under "target". Rows may stand in any order, but adding or removing
// one means adjusting the counts and the catalogue's coverage lists too. The scope follows from
// the tags: 129 rows less 16 tagged grpc or rest and 7 tagged not-automatable leaves 106.
const std::string_view REQUIREMENT_REGISTRY_JSON = R"json({
  "_decision": "Target A2A 1.0. The 0.3.0 line was evaluated and rejected; its data is kept under rejected_alternative_v0_3 as the evidence.",
  "target": {
    "spec_version": "v1.0",
    "spec_latest_release": {
      "tag": "v1.0.1",
      "commit": "d9d05270a54d9dd4c1913d80085df37239f187aa",
      "released": "2026-01-01T00:00:00Z"
    },
    "wire_version": "1.0 (Major.Minor; the patch number takes no part in version negotiation, section 3.6)",
    "tck": {
      "repo": "a2a test compatibility kit",
      "ref": "main",
      "spec_baseline": {
        "branch": "v1.0.0",
        "commitHash": "5614d0bce81e42beda0d6b9cd793df046b986619",
        "downloadTime": "2026-01-01T00:00:00Z"
      },
      "structure": "machine-readable requirement registry"
    },
    "totals": {
      "registry": 129,
      "MUST": 114,
      "SHOULD": 11,
      "MAY": 4
    },
    "jsonrpc_scope": {
      "total": 106,
      "MUST": 93,
      "SHOULD": 9,
      "MAY": 4,
      "derivation": "129 minus the 16 MUST requirements tagged grpc or rest minus the 7 tagged not-automatable; the 106 are assigned to test shards, none repeated and none left out"
    },
    "reporting_caveat": {
      "file": "compatibility report",
      "fields": [
        "overall_compatibility",
        "must_compatibility",
        "should_compatibility",
        "may_compatibility"
      ],
      "defect": "skipped and not-tested results are left out of the denominator, and an empty denominator reports 100.0, so these read 100.0 with every MUST requirement skipped",
      "rule": "never quote these percentages; quote pass counts per requirement at MUST level against the explicitly stated denominator"
    },
    "requirements": [
      {
        "module": "agent_card",
        "id": "CARD-DISC-001",
        "level": "MUST",
        "section": "8.1",
        "title": "Discovery requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "discovery"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-PROTO-001",
        "level": "MUST",
        "section": "8.2",
        "title": "Protocol requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "protocol"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-PROTO-002",
        "level": "MUST",
        "section": "8.3",
        "title": "Protocol requirement 002 of the agent card module",
        "tags": [
          "agent-card",
          "protocol"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-STRUCT-001",
        "level": "MUST",
        "section": "8.4",
        "title": "Structure requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "structure"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-EXT-001",
        "level": "MUST",
        "section": "8.5",
        "title": "Extensions requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "extensions"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-EXT-002",
        "level": "MUST",
        "section": "8.6",
        "title": "Extensions requirement 002 of the agent card module",
        "tags": [
          "agent-card",
          "extensions"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-SIGN-001",
        "level": "MUST",
        "section": "8.7",
        "title": "Signing requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "signing",
          "not-automatable"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-SIGN-002",
        "level": "MUST",
        "section": "8.8",
        "title": "Signing requirement 002 of the agent card module",
        "tags": [
          "agent-card",
          "signing",
          "not-automatable"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-SIGN-003",
        "level": "MUST",
        "section": "8.9",
        "title": "Signing requirement 003 of the agent card module",
        "tags": [
          "agent-card",
          "signing",
          "not-automatable"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-SIGN-004",
        "level": "MUST",
        "section": "8.10",
        "title": "Signing requirement 004 of the agent card module",
        "tags": [
          "agent-card",
          "signing",
          "not-automatable"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-CACHE-001",
        "level": "SHOULD",
        "section": "8.11",
        "title": "Caching requirement 001 of the agent card module",
        "tags": [
          "agent-card",
          "caching"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-CACHE-002",
        "level": "SHOULD",
        "section": "8.12",
        "title": "Caching requirement 002 of the agent card module",
        "tags": [
          "agent-card",
          "caching"
        ]
      },
      {
        "module": "agent_card",
        "id": "CARD-CACHE-003",
        "level": "MAY",
        "section": "8.13",
        "title": "Caching requirement 003 of the agent card module",
        "tags": [
          "agent-card",
          "caching"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-TLS-001",
        "level": "MUST",
        "section": "7.1",
        "title": "Tls requirement 001 of the auth module",
        "tags": [
          "auth",
          "tls",
          "not-automatable"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-TLS-002",
        "level": "SHOULD",
        "section": "7.2",
        "title": "Tls requirement 002 of the auth module",
        "tags": [
          "auth",
          "tls",
          "not-automatable"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-SERVER-001",
        "level": "SHOULD",
        "section": "7.3",
        "title": "Server identity requirement 001 of the auth module",
        "tags": [
          "auth",
          "server-identity",
          "not-automatable"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-SERVER-002",
        "level": "MUST",
        "section": "7.4",
        "title": "Server identity requirement 002 of the auth module",
        "tags": [
          "auth",
          "server-identity"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-001",
        "level": "MUST",
        "section": "7.5",
        "title": "In task auth requirement 001 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-002",
        "level": "MUST",
        "section": "7.6",
        "title": "In task auth requirement 002 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-003",
        "level": "MUST",
        "section": "7.7",
        "title": "In task auth requirement 003 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-004",
        "level": "MUST",
        "section": "7.8",
        "title": "In task auth requirement 004 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-005",
        "level": "SHOULD",
        "section": "7.9",
        "title": "In task auth requirement 005 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-INTASK-006",
        "level": "SHOULD",
        "section": "7.10",
        "title": "In task auth requirement 006 of the auth module",
        "tags": [
          "auth",
          "in-task-auth"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-SCOPE-001",
        "level": "MUST",
        "section": "7.11",
        "title": "Scopes requirement 001 of the auth module",
        "tags": [
          "auth",
          "scopes"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-SCOPE-002",
        "level": "MUST",
        "section": "7.12",
        "title": "Scopes requirement 002 of the auth module",
        "tags": [
          "auth",
          "scopes"
        ]
      },
      {
        "module": "auth",
        "id": "AUTH-SCOPE-003",
        "level": "MUST",
        "section": "7.13",
        "title": "Scopes requirement 003 of the auth module",
        "tags": [
          "auth",
          "scopes"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-SVC-001",
        "level": "MUST",
        "section": "10.1",
        "title": "Service requirement 001 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "service",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-SVC-002",
        "level": "MUST",
        "section": "10.2",
        "title": "Service requirement 002 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "service",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-SVC-003",
        "level": "MUST",
        "section": "10.3",
        "title": "Service requirement 003 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "service",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-META-001",
        "level": "MUST",
        "section": "10.4",
        "title": "Metadata requirement 001 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "metadata",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-ERR-001",
        "level": "MUST",
        "section": "10.5",
        "title": "Errors requirement 001 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "errors",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-ERR-002",
        "level": "MUST",
        "section": "10.6",
        "title": "Errors requirement 002 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "errors",
          "grpc"
        ]
      },
      {
        "module": "binding_grpc",
        "id": "GRPC-ERR-003",
        "level": "MUST",
        "section": "10.7",
        "title": "Errors requirement 003 of the binding grpc module",
        "tags": [
          "binding-grpc",
          "errors",
          "grpc"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-URL-001",
        "level": "MUST",
        "section": "11.1",
        "title": "Url layout requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "url-layout",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-URL-002",
        "level": "MUST",
        "section": "11.2",
        "title": "Url layout requirement 002 of the binding http json module",
        "tags": [
          "binding-http-json",
          "url-layout",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-SVC-001",
        "level": "MUST",
        "section": "11.3",
        "title": "Service requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "service",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-SVC-002",
        "level": "MUST",
        "section": "11.4",
        "title": "Service requirement 002 of the binding http json module",
        "tags": [
          "binding-http-json",
          "service",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-QP-001",
        "level": "MUST",
        "section": "11.5",
        "title": "Query parameters requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "query-parameters",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-ERR-001",
        "level": "MUST",
        "section": "11.6",
        "title": "Errors requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "errors",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-ERR-002",
        "level": "MUST",
        "section": "11.7",
        "title": "Errors requirement 002 of the binding http json module",
        "tags": [
          "binding-http-json",
          "errors",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-STATUS-001",
        "level": "MUST",
        "section": "11.8",
        "title": "Http status requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "http-status",
          "rest"
        ]
      },
      {
        "module": "binding_http_json",
        "id": "HTTP_JSON-SSE-001",
        "level": "MUST",
        "section": "11.9",
        "title": "Sse requirement 001 of the binding http json module",
        "tags": [
          "binding-http-json",
          "sse",
          "rest"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-FMT-001",
        "level": "MUST",
        "section": "9.1",
        "title": "Envelope requirement 001 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "envelope"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-FMT-002",
        "level": "MUST",
        "section": "9.2",
        "title": "Envelope requirement 002 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "envelope"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-SVC-001",
        "level": "MUST",
        "section": "9.3",
        "title": "Service requirement 001 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "service"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-SVC-002",
        "level": "MUST",
        "section": "9.4",
        "title": "Service requirement 002 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "service"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-ERR-001",
        "level": "MUST",
        "section": "9.5",
        "title": "Errors requirement 001 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "errors"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-ERR-002",
        "level": "MUST",
        "section": "9.6",
        "title": "Errors requirement 002 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "errors"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-ERR-003",
        "level": "MUST",
        "section": "9.7",
        "title": "Errors requirement 003 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "errors"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-SSE-001",
        "level": "MUST",
        "section": "9.8",
        "title": "Sse requirement 001 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "sse"
        ]
      },
      {
        "module": "binding_jsonrpc",
        "id": "JSONRPC-SSE-002",
        "level": "MUST",
        "section": "9.9",
        "title": "Sse requirement 002 of the binding jsonrpc module",
        "tags": [
          "binding-jsonrpc",
          "sse"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-SEND-001",
        "level": "MUST",
        "section": "3.1",
        "title": "Send message requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "send-message"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-SEND-002",
        "level": "MUST",
        "section": "3.2",
        "title": "Send message requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "send-message"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-SEND-003",
        "level": "MUST",
        "section": "3.3",
        "title": "Send message requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "send-message"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-STREAM-001",
        "level": "MUST",
        "section": "3.4",
        "title": "Streaming requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "streaming"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-STREAM-002",
        "level": "MUST",
        "section": "3.5",
        "title": "Streaming requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "streaming"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-STREAM-003",
        "level": "MUST",
        "section": "3.6",
        "title": "Streaming requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "streaming"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-GET-001",
        "level": "MUST",
        "section": "3.7",
        "title": "Get task requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "get-task"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-GET-002",
        "level": "MUST",
        "section": "3.8",
        "title": "Get task requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "get-task"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-LIST-001",
        "level": "MUST",
        "section": "3.9",
        "title": "List tasks requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "list-tasks"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-LIST-002",
        "level": "MUST",
        "section": "3.10",
        "title": "List tasks requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "list-tasks"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-LIST-003",
        "level": "MUST",
        "section": "3.11",
        "title": "List tasks requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "list-tasks"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-LIST-004",
        "level": "MUST",
        "section": "3.12",
        "title": "List tasks requirement 004 of the core operations module",
        "tags": [
          "core-operations",
          "list-tasks"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-LIST-005",
        "level": "MUST",
        "section": "3.13",
        "title": "List tasks requirement 005 of the core operations module",
        "tags": [
          "core-operations",
          "list-tasks"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CANCEL-001",
        "level": "MUST",
        "section": "3.14",
        "title": "Cancel task requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "cancel-task"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CANCEL-002",
        "level": "MUST",
        "section": "3.15",
        "title": "Cancel task requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "cancel-task"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CANCEL-003",
        "level": "MUST",
        "section": "3.16",
        "title": "Cancel task requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "cancel-task"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-EXECUTION-MODE-001",
        "level": "MUST",
        "section": "3.17",
        "title": "Execution mode requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "execution-mode"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-EXECUTION-MODE-002",
        "level": "MUST",
        "section": "3.18",
        "title": "Execution mode requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "execution-mode"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-ERR-001",
        "level": "MUST",
        "section": "3.19",
        "title": "Errors requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "errors"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-ERR-002",
        "level": "MUST",
        "section": "3.20",
        "title": "Errors requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "errors"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CAP-001",
        "level": "MUST",
        "section": "3.21",
        "title": "Capabilities requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "capabilities"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CAP-002",
        "level": "MUST",
        "section": "3.22",
        "title": "Capabilities requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "capabilities"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CAP-003",
        "level": "MUST",
        "section": "3.23",
        "title": "Capabilities requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "capabilities"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-CAP-004",
        "level": "MUST",
        "section": "3.24",
        "title": "Capabilities requirement 004 of the core operations module",
        "tags": [
          "core-operations",
          "capabilities"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-001",
        "level": "MAY",
        "section": "3.25",
        "title": "Multi turn requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-001a",
        "level": "MUST",
        "section": "3.26",
        "title": "Multi turn requirement 001a of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-002",
        "level": "MAY",
        "section": "3.27",
        "title": "Multi turn requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-002a",
        "level": "MUST",
        "section": "3.28",
        "title": "Multi turn requirement 002a of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-003",
        "level": "MUST",
        "section": "3.29",
        "title": "Multi turn requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-004",
        "level": "MUST",
        "section": "3.30",
        "title": "Multi turn requirement 004 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-005",
        "level": "MUST",
        "section": "3.31",
        "title": "Multi turn requirement 005 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-MULTI-006",
        "level": "MUST",
        "section": "3.32",
        "title": "Multi turn requirement 006 of the core operations module",
        "tags": [
          "core-operations",
          "multi-turn"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-001",
        "level": "SHOULD",
        "section": "3.33",
        "title": "History requirement 001 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-002",
        "level": "MUST",
        "section": "3.34",
        "title": "History requirement 002 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-003",
        "level": "SHOULD",
        "section": "3.35",
        "title": "History requirement 003 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-004",
        "level": "MAY",
        "section": "3.36",
        "title": "History requirement 004 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-005",
        "level": "SHOULD",
        "section": "3.37",
        "title": "History requirement 005 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "core_operations",
        "id": "CORE-HIST-006",
        "level": "SHOULD",
        "section": "3.38",
        "title": "History requirement 006 of the core operations module",
        "tags": [
          "core-operations",
          "history"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-TASK-001",
        "level": "MUST",
        "section": "4.1",
        "title": "Task requirement 001 of the data model module",
        "tags": [
          "data-model",
          "task"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-TASK-002",
        "level": "MUST",
        "section": "4.2",
        "title": "Task requirement 002 of the data model module",
        "tags": [
          "data-model",
          "task"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-MSG-001",
        "level": "MUST",
        "section": "4.3",
        "title": "Message requirement 001 of the data model module",
        "tags": [
          "data-model",
          "message"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-MSG-002",
        "level": "MUST",
        "section": "4.4",
        "title": "Message requirement 002 of the data model module",
        "tags": [
          "data-model",
          "message"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-PART-001",
        "level": "MUST",
        "section": "4.5",
        "title": "Part requirement 001 of the data model module",
        "tags": [
          "data-model",
          "part"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-ART-001",
        "level": "MUST",
        "section": "4.6",
        "title": "Artifact requirement 001 of the data model module",
        "tags": [
          "data-model",
          "artifact"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-STATUS-001",
        "level": "MUST",
        "section": "4.7",
        "title": "Http status requirement 001 of the data model module",
        "tags": [
          "data-model",
          "http-status"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-SERIAL-001",
        "level": "MUST",
        "section": "4.8",
        "title": "Serialization requirement 001 of the data model module",
        "tags": [
          "data-model",
          "serialization"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-SERIAL-002",
        "level": "MUST",
        "section": "4.9",
        "title": "Serialization requirement 002 of the data model module",
        "tags": [
          "data-model",
          "serialization"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-SERIAL-003",
        "level": "MUST",
        "section": "4.10",
        "title": "Serialization requirement 003 of the data model module",
        "tags": [
          "data-model",
          "serialization"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-SERIAL-004",
        "level": "MUST",
        "section": "5.7",
        "title": "Every required field is present in each serialized object",
        "tags": [
          "data-model",
          "serialization"
        ]
      },
      {
        "module": "data_model",
        "id": "DM-SERIAL-005",
        "level": "SHOULD",
        "section": "4.12",
        "title": "Serialization requirement 005 of the data model module",
        "tags": [
          "data-model",
          "serialization"
        ]
      },
      {
        "module": "interop",
        "id": "BIND-EQUIV-001",
        "level": "MUST",
        "section": "12.1",
        "title": "Binding equivalence requirement 001 of the interop module",
        "tags": [
          "interop",
          "binding-equivalence"
        ]
      },
      {
        "module": "interop",
        "id": "BIND-EQUIV-002",
        "level": "MUST",
        "section": "12.2",
        "title": "Binding equivalence requirement 002 of the interop module",
        "tags": [
          "interop",
          "binding-equivalence"
        ]
      },
      {
        "module": "interop",
        "id": "BIND-EQUIV-003",
        "level": "MUST",
        "section": "12.3",
        "title": "Binding equivalence requirement 003 of the interop module",
        "tags": [
          "interop",
          "binding-equivalence"
        ]
      },
      {
        "module": "interop",
        "id": "BIND-EQUIV-004",
        "level": "MUST",
        "section": "12.4",
        "title": "Binding equivalence requirement 004 of the interop module",
        "tags": [
          "interop",
          "binding-equivalence"
        ]
      },
      {
        "module": "interop",
        "id": "BIND-FIELD-001",
        "level": "MUST",
        "section": "12.5",
        "title": "Field naming requirement 001 of the interop module",
        "tags": [
          "interop",
          "field-naming"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-CREATE-001",
        "level": "MUST",
        "section": "3.5.1",
        "title": "Push create requirement 001 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-create"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-CREATE-002",
        "level": "MUST",
        "section": "3.5.2",
        "title": "Push create requirement 002 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-create"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-GET-001",
        "level": "MUST",
        "section": "3.5.3",
        "title": "Get task requirement 001 of the push notifications module",
        "tags": [
          "push-notifications",
          "get-task"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-GET-002",
        "level": "MUST",
        "section": "3.5.4",
        "title": "Get task requirement 002 of the push notifications module",
        "tags": [
          "push-notifications",
          "get-task"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-LIST-001",
        "level": "MUST",
        "section": "3.5.5",
        "title": "List tasks requirement 001 of the push notifications module",
        "tags": [
          "push-notifications",
          "list-tasks"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-DEL-001",
        "level": "MUST",
        "section": "3.5.6",
        "title": "Push delete requirement 001 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-delete"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-DEL-002",
        "level": "MUST",
        "section": "3.5.7",
        "title": "Push delete requirement 002 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-delete"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-DELIVER-001",
        "level": "MUST",
        "section": "3.5.8",
        "title": "Push delivery requirement 001 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-delivery"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-DELIVER-002",
        "level": "MUST",
        "section": "3.5.9",
        "title": "Push delivery requirement 002 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-delivery"
        ]
      },
      {
        "module": "push_notifications",
        "id": "PUSH-DELIVER-003",
        "level": "MUST",
        "section": "3.5.10",
        "title": "Push delivery requirement 003 of the push notifications module",
        "tags": [
          "push-notifications",
          "push-delivery"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-ORDER-001",
        "level": "MUST",
        "section": "3.4.1",
        "title": "Event order requirement 001 of the streaming module",
        "tags": [
          "streaming",
          "event-order"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-ORDER-002",
        "level": "MUST",
        "section": "3.4.2",
        "title": "Event order requirement 002 of the streaming module",
        "tags": [
          "streaming",
          "event-order"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-ORDER-003",
        "level": "MUST",
        "section": "3.4.3",
        "title": "Event order requirement 003 of the streaming module",
        "tags": [
          "streaming",
          "event-order"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-ORDER-004",
        "level": "MUST",
        "section": "3.4.4",
        "title": "Event order requirement 004 of the streaming module",
        "tags": [
          "streaming",
          "event-order"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-SUB-001",
        "level": "MUST",
        "section": "3.4.5",
        "title": "Subscribe requirement 001 of the streaming module",
        "tags": [
          "streaming",
          "subscribe"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-SUB-002",
        "level": "MUST",
        "section": "3.4.6",
        "title": "Subscribe requirement 002 of the streaming module",
        "tags": [
          "streaming",
          "subscribe"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-SUB-003",
        "level": "MUST",
        "section": "3.4.7",
        "title": "Subscribe requirement 003 of the streaming module",
        "tags": [
          "streaming",
          "subscribe"
        ]
      },
      {
        "module": "streaming",
        "id": "STREAM-SUB-004",
        "level": "MUST",
        "section": "3.4.8",
        "title": "Subscribe requirement 004 of the streaming module",
        "tags": [
          "streaming",
          "subscribe"
        ]
      },
      {
        "module": "versioning",
        "id": "VER-CLIENT-001",
        "level": "MUST",
        "section": "3.6.1",
        "title": "Client version requirement 001 of the versioning module",
        "tags": [
          "versioning",
          "client-version"
        ]
      },
      {
        "module": "versioning",
        "id": "VER-CLIENT-002",
        "level": "MUST",
        "section": "3.6.2",
        "title": "Client version requirement 002 of the versioning module",
        "tags": [
          "versioning",
          "client-version"
        ]
      },
      {
        "module": "versioning",
        "id": "VER-SERVER-001",
        "level": "MUST",
        "section": "3.6.3",
        "title": "Server identity requirement 001 of the versioning module",
        "tags": [
          "versioning",
          "server-identity"
        ]
      },
      {
        "module": "versioning",
        "id": "VER-SERVER-002",
        "level": "MUST",
        "section": "3.6.4",
        "title": "Server identity requirement 002 of the versioning module",
        "tags": [
          "versioning",
          "server-identity"
        ]
      },
      {
        "module": "versioning",
        "id": "VER-SERVER-003",
        "level": "MUST",
        "section": "3.6.5",
        "title": "Server identity requirement 003 of the versioning module",
        "tags": [
          "versioning",
          "server-identity"
        ]
      }
    ]
  },
  "rejected_alternative_v0_3": {
    "_status": "rejected; data retained intact as decision evidence",
    "spec": {
      "tag": "v0.3.0",
      "only_release_in_line": true
    },
    "tck": {
      "stability": "the 0.3 line has no stable release",
      "structure": "built from test files; no requirement registry",
      "test_functions": {
        "mandatory": 96,
        "optional": 126,
        "total": 222
      }
    }
  }
}
)json";

// Every byte between the raw string's delimiters enters the digest of conformance_vectors_sha256,
// including the newline after the last brace, so reformatting changes it. The coverage lists must
// stay in ascending byte order, where "CORE-MULTI-001" precedes "CORE-MULTI-001a". They hold 129,
// 106 and 128 ids; the last lacks only DM-SERIAL-004, the one requirement with cases. A first case
// for another requirement therefore means removing its id from "not_exported_requirement_ids".
// Each case takes exactly one action with an object as input, and its section and family must
// equal that requirement's registry row, here "5.7" and "data_model".
const std::string_view CONFORMANCE_VECTORS_JSON = R"json({
  "schema_version": "1.0",
  "catalogue_revision": 1,
  "spec": {
    "document_version": "1.0.0",
    "wire_version": "1.0",
    "schema_commit": "5614d0bce81e42beda0d6b9cd793df046b986619"
  },
  "provenance": {
    "source_path": "crates/rudivir-a2a/tests/common/probes/data_model.cpp",
    "source_sha256": "f409d784e0b145961adf8104a1b0b9b9f20e8717f71399a94341c525ad5914f2",
    "probe": "DM-SERIAL-004"
  },
  "coverage": {
    "registry_requirement_ids": [
      "AUTH-INTASK-001",
      "AUTH-INTASK-002",
      "AUTH-INTASK-003",
      "AUTH-INTASK-004",
      "AUTH-INTASK-005",
      "AUTH-INTASK-006",
      "AUTH-SCOPE-001",
      "AUTH-SCOPE-002",
      "AUTH-SCOPE-003",
      "AUTH-SERVER-001",
      "AUTH-SERVER-002",
      "AUTH-TLS-001",
      "AUTH-TLS-002",
      "BIND-EQUIV-001",
      "BIND-EQUIV-002",
      "BIND-EQUIV-003",
      "BIND-EQUIV-004",
      "BIND-FIELD-001",
      "CARD-CACHE-001",
      "CARD-CACHE-002",
      "CARD-CACHE-003",
      "CARD-DISC-001",
      "CARD-EXT-001",
      "CARD-EXT-002",
      "CARD-PROTO-001",
      "CARD-PROTO-002",
      "CARD-SIGN-001",
      "CARD-SIGN-002",
      "CARD-SIGN-003",
      "CARD-SIGN-004",
      "CARD-STRUCT-001",
      "CORE-CANCEL-001",
      "CORE-CANCEL-002",
      "CORE-CANCEL-003",
      "CORE-CAP-001",
      "CORE-CAP-002",
      "CORE-CAP-003",
      "CORE-CAP-004",
      "CORE-ERR-001",
      "CORE-ERR-002",
      "CORE-EXECUTION-MODE-001",
      "CORE-EXECUTION-MODE-002",
      "CORE-GET-001",
      "CORE-GET-002",
      "CORE-HIST-001",
      "CORE-HIST-002",
      "CORE-HIST-003",
      "CORE-HIST-004",
      "CORE-HIST-005",
      "CORE-HIST-006",
      "CORE-LIST-001",
      "CORE-LIST-002",
      "CORE-LIST-003",
      "CORE-LIST-004",
      "CORE-LIST-005",
      "CORE-MULTI-001",
      "CORE-MULTI-001a",
      "CORE-MULTI-002",
      "CORE-MULTI-002a",
      "CORE-MULTI-003",
      "CORE-MULTI-004",
      "CORE-MULTI-005",
      "CORE-MULTI-006",
      "CORE-SEND-001",
      "CORE-SEND-002",
      "CORE-SEND-003",
      "CORE-STREAM-001",
      "CORE-STREAM-002",
      "CORE-STREAM-003",
      "DM-ART-001",
      "DM-MSG-001",
      "DM-MSG-002",
      "DM-PART-001",
      "DM-SERIAL-001",
      "DM-SERIAL-002",
      "DM-SERIAL-003",
      "DM-SERIAL-004",
      "DM-SERIAL-005",
      "DM-STATUS-001",
      "DM-TASK-001",
      "DM-TASK-002",
      "GRPC-ERR-001",
      "GRPC-ERR-002",
      "GRPC-ERR-003",
      "GRPC-META-001",
      "GRPC-SVC-001",
      "GRPC-SVC-002",
      "GRPC-SVC-003",
      "HTTP_JSON-ERR-001",
      "HTTP_JSON-ERR-002",
      "HTTP_JSON-QP-001",
      "HTTP_JSON-SSE-001",
      "HTTP_JSON-STATUS-001",
      "HTTP_JSON-SVC-001",
      "HTTP_JSON-SVC-002",
      "HTTP_JSON-URL-001",
      "HTTP_JSON-URL-002",
      "JSONRPC-ERR-001",
      "JSONRPC-ERR-002",
      "JSONRPC-ERR-003",
      "JSONRPC-FMT-001",
      "JSONRPC-FMT-002",
      "JSONRPC-SSE-001",
      "JSONRPC-SSE-002",
      "JSONRPC-SVC-001",
      "JSONRPC-SVC-002",
      "PUSH-CREATE-001",
      "PUSH-CREATE-002",
      "PUSH-DEL-001",
      "PUSH-DEL-002",
      "PUSH-DELIVER-001",
      "PUSH-DELIVER-002",
      "PUSH-DELIVER-003",
      "PUSH-GET-001",
      "PUSH-GET-002",
      "PUSH-LIST-001",
      "STREAM-ORDER-001",
      "STREAM-ORDER-002",
      "STREAM-ORDER-003",
      "STREAM-ORDER-004",
      "STREAM-SUB-001",
      "STREAM-SUB-002",
      "STREAM-SUB-003",
      "STREAM-SUB-004",
      "VER-CLIENT-001",
      "VER-CLIENT-002",
      "VER-SERVER-001",
      "VER-SERVER-002",
      "VER-SERVER-003"
    ],
    "jsonrpc_requirement_ids": [
      "AUTH-INTASK-001",
      "AUTH-INTASK-002",
      "AUTH-INTASK-003",
      "AUTH-INTASK-004",
      "AUTH-INTASK-005",
      "AUTH-INTASK-006",
      "AUTH-SCOPE-001",
      "AUTH-SCOPE-002",
      "AUTH-SCOPE-003",
      "AUTH-SERVER-002",
      "BIND-EQUIV-001",
      "BIND-EQUIV-002",
      "BIND-EQUIV-003",
      "BIND-EQUIV-004",
      "BIND-FIELD-001",
      "CARD-CACHE-001",
      "CARD-CACHE-002",
      "CARD-CACHE-003",
      "CARD-DISC-001",
      "CARD-EXT-001",
      "CARD-EXT-002",
      "CARD-PROTO-001",
      "CARD-PROTO-002",
      "CARD-STRUCT-001",
      "CORE-CANCEL-001",
      "CORE-CANCEL-002",
      "CORE-CANCEL-003",
      "CORE-CAP-001",
      "CORE-CAP-002",
      "CORE-CAP-003",
      "CORE-CAP-004",
      "CORE-ERR-001",
      "CORE-ERR-002",
      "CORE-EXECUTION-MODE-001",
      "CORE-EXECUTION-MODE-002",
      "CORE-GET-001",
      "CORE-GET-002",
      "CORE-HIST-001",
      "CORE-HIST-002",
      "CORE-HIST-003",
      "CORE-HIST-004",
      "CORE-HIST-005",
      "CORE-HIST-006",
      "CORE-LIST-001",
      "CORE-LIST-002",
      "CORE-LIST-003",
      "CORE-LIST-004",
      "CORE-LIST-005",
      "CORE-MULTI-001",
      "CORE-MULTI-001a",
      "CORE-MULTI-002",
      "CORE-MULTI-002a",
      "CORE-MULTI-003",
      "CORE-MULTI-004",
      "CORE-MULTI-005",
      "CORE-MULTI-006",
      "CORE-SEND-001",
      "CORE-SEND-002",
      "CORE-SEND-003",
      "CORE-STREAM-001",
      "CORE-STREAM-002",
      "CORE-STREAM-003",
      "DM-ART-001",
      "DM-MSG-001",
      "DM-MSG-002",
      "DM-PART-001",
      "DM-SERIAL-001",
      "DM-SERIAL-002",
      "DM-SERIAL-003",
      "DM-SERIAL-004",
      "DM-SERIAL-005",
      "DM-STATUS-001",
      "DM-TASK-001",
      "DM-TASK-002",
      "JSONRPC-ERR-001",
      "JSONRPC-ERR-002",
      "JSONRPC-ERR-003",
      "JSONRPC-FMT-001",
      "JSONRPC-FMT-002",
      "JSONRPC-SSE-001",
      "JSONRPC-SSE-002",
      "JSONRPC-SVC-001",
      "JSONRPC-SVC-002",
      "PUSH-CREATE-001",
      "PUSH-CREATE-002",
      "PUSH-DEL-001",
      "PUSH-DEL-002",
      "PUSH-DELIVER-001",
      "PUSH-DELIVER-002",
      "PUSH-DELIVER-003",
      "PUSH-GET-001",
      "PUSH-GET-002",
      "PUSH-LIST-001",
      "STREAM-ORDER-001",
      "STREAM-ORDER-002",
      "STREAM-ORDER-003",
      "STREAM-ORDER-004",
      "STREAM-SUB-001",
      "STREAM-SUB-002",
      "STREAM-SUB-003",
      "STREAM-SUB-004",
      "VER-CLIENT-001",
      "VER-CLIENT-002",
      "VER-SERVER-001",
      "VER-SERVER-002",
      "VER-SERVER-003"
    ],
    "not_exported_requirement_ids": [
      "AUTH-INTASK-001",
      "AUTH-INTASK-002",
      "AUTH-INTASK-003",
      "AUTH-INTASK-004",
      "AUTH-INTASK-005",
      "AUTH-INTASK-006",
      "AUTH-SCOPE-001",
      "AUTH-SCOPE-002",
      "AUTH-SCOPE-003",
      "AUTH-SERVER-001",
      "AUTH-SERVER-002",
      "AUTH-TLS-001",
      "AUTH-TLS-002",
      "BIND-EQUIV-001",
      "BIND-EQUIV-002",
      "BIND-EQUIV-003",
      "BIND-EQUIV-004",
      "BIND-FIELD-001",
      "CARD-CACHE-001",
      "CARD-CACHE-002",
      "CARD-CACHE-003",
      "CARD-DISC-001",
      "CARD-EXT-001",
      "CARD-EXT-002",
      "CARD-PROTO-001",
      "CARD-PROTO-002",
      "CARD-SIGN-001",
      "CARD-SIGN-002",
      "CARD-SIGN-003",
      "CARD-SIGN-004",
      "CARD-STRUCT-001",
      "CORE-CANCEL-001",
      "CORE-CANCEL-002",
      "CORE-CANCEL-003",
      "CORE-CAP-001",
      "CORE-CAP-002",
      "CORE-CAP-003",
      "CORE-CAP-004",
      "CORE-ERR-001",
      "CORE-ERR-002",
      "CORE-EXECUTION-MODE-001",
      "CORE-EXECUTION-MODE-002",
      "CORE-GET-001",
      "CORE-GET-002",
      "CORE-HIST-001",
      "CORE-HIST-002",
      "CORE-HIST-003",
      "CORE-HIST-004",
      "CORE-HIST-005",
      "CORE-HIST-006",
      "CORE-LIST-001",
      "CORE-LIST-002",
      "CORE-LIST-003",
      "CORE-LIST-004",
      "CORE-LIST-005",
      "CORE-MULTI-001",
      "CORE-MULTI-001a",
      "CORE-MULTI-002",
      "CORE-MULTI-002a",
      "CORE-MULTI-003",
      "CORE-MULTI-004",
      "CORE-MULTI-005",
      "CORE-MULTI-006",
      "CORE-SEND-001",
      "CORE-SEND-002",
      "CORE-SEND-003",
      "CORE-STREAM-001",
      "CORE-STREAM-002",
      "CORE-STREAM-003",
      "DM-ART-001",
      "DM-MSG-001",
      "DM-MSG-002",
      "DM-PART-001",
      "DM-SERIAL-001",
      "DM-SERIAL-002",
      "DM-SERIAL-003",
      "DM-SERIAL-005",
      "DM-STATUS-001",
      "DM-TASK-001",
      "DM-TASK-002",
      "GRPC-ERR-001",
      "GRPC-ERR-002",
      "GRPC-ERR-003",
      "GRPC-META-001",
      "GRPC-SVC-001",
      "GRPC-SVC-002",
      "GRPC-SVC-003",
      "HTTP_JSON-ERR-001",
      "HTTP_JSON-ERR-002",
      "HTTP_JSON-QP-001",
      "HTTP_JSON-SSE-001",
      "HTTP_JSON-STATUS-001",
      "HTTP_JSON-SVC-001",
      "HTTP_JSON-SVC-002",
      "HTTP_JSON-URL-001",
      "HTTP_JSON-URL-002",
      "JSONRPC-ERR-001",
      "JSONRPC-ERR-002",
      "JSONRPC-ERR-003",
      "JSONRPC-FMT-001",
      "JSONRPC-FMT-002",
      "JSONRPC-SSE-001",
      "JSONRPC-SSE-002",
      "JSONRPC-SVC-001",
      "JSONRPC-SVC-002",
      "PUSH-CREATE-001",
      "PUSH-CREATE-002",
      "PUSH-DEL-001",
      "PUSH-DEL-002",
      "PUSH-DELIVER-001",
      "PUSH-DELIVER-002",
      "PUSH-DELIVER-003",
      "PUSH-GET-001",
      "PUSH-GET-002",
      "PUSH-LIST-001",
      "STREAM-ORDER-001",
      "STREAM-ORDER-002",
      "STREAM-ORDER-003",
      "STREAM-ORDER-004",
      "STREAM-SUB-001",
      "STREAM-SUB-002",
      "STREAM-SUB-003",
      "STREAM-SUB-004",
      "VER-CLIENT-001",
      "VER-CLIENT-002",
      "VER-SERVER-001",
      "VER-SERVER-002",
      "VER-SERVER-003"
    ],
    "observation": "NOT_RUN"
  },
  "cases": [
    {
      "case_id": "DM-SERIAL-004/empty-message",
      "requirement_id": "DM-SERIAL-004",
      "section": "5.7",
      "family": "data_model",
      "preconditions": [],
      "setup": [],
      "actions": [
        {
          "operation": "validate_message",
          "input": {},
          "expected": "rejected"
        }
      ]
    },
    {
      "case_id": "DM-SERIAL-004/empty-artifact",
      "requirement_id": "DM-SERIAL-004",
      "section": "5.7",
      "family": "data_model",
      "preconditions": [],
      "setup": [],
      "actions": [
        {
          "operation": "validate_artifact",
          "input": {},
          "expected": "rejected"
        }
      ]
    },
    {
      "case_id": "DM-SERIAL-004/valid-message",
      "requirement_id": "DM-SERIAL-004",
      "section": "5.7",
      "family": "data_model",
      "preconditions": [],
      "setup": [],
      "actions": [
        {
          "operation": "validate_message",
          "input": {
            "messageId": "m",
            "role": "ROLE_USER",
            "parts": [
              {
                "text": "x"
              }
            ]
          },
          "expected": "accepted"
        }
      ]
    }
  ]
}
)json";

}  // namespace rudivir::a2a

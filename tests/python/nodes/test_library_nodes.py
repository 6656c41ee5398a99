"""Node-library types as a Python caller sees them: present in a new registry, and run through workflows."""

import uuid

import pytest

from node_helpers import FAILED, run_one
from rudivir._rudivir import NodeRegistry, WorkflowBuilder

# The node-library types built so far; every later family adds its names here.
LIBRARY_TYPES = [
    "CSVProcessorNode", "DirectoryReaderNode", "ExcelReaderNode", "FileReaderNode", "FileWriterNode", "FilterNode",
    "GraphQLNode", "HTTPBatchNode", "HTTPRequestNode", "PDFReaderNode", "RateLimitedAPINode", "WebScrapingNode",
    "WebSocketNode", "WebhookNode", "XMLParserNode",
    # monitoring and alerts
    "AlertNode", "ConnectionDashboardNode", "DeadlockDetectorNode", "DiscordAlertNode", "EmailAlertNode",
    "HealthCheckNode", "LogProcessorNode", "MetricsCollectorNode", "PagerDutyAlertNode", "PerformanceAnomalyNode",
    "PerformanceBenchmarkNode", "RaceConditionDetectorNode", "SlackAlertNode", "TeamsAlertNode",
    "TransactionMonitorNode",
    # authentication, security and administration
    "APIKeyAuthNode", "AuthFlowNode", "BehaviorAnalysisNode", "CertificateNode", "ComplianceCheckNode",
    "CredentialValidatorNode", "DataMaskingNode",
    "DirectoryIntegrationNode", "EncryptionNode", "HashingNode", "InputSanitizationNode", "JWTAuthNode", "MFANode", "OAuth2Node",
    "OutputEncodingNode", "SSONode", "SecretRotationNode", "SecurityEventNode", "SessionManagerNode",
    "SignatureVerificationNode", "ThreatDetectionNode", "TokenGenerationNode", "UserManagementNode",
    # edge and infrastructure
    "CloudNode", "DockerNode", "EdgeCoordinationNode", "EdgeDataNode", "EdgeMigrationNode", "EdgeMonitoringNode",
    "EdgeStateMachineNode", "EdgeWarmingNode", "KubernetesNode", "PlatformNode", "ResourceAnalyzerNode",
    "ResourceOptimizerNode", "ResourceScalerNode",
    # enterprise
    "BatchProcessorNode", "DataLineageNode", "DataRetentionPolicyNode", "EnterpriseAuditLoggerNode",
    "EnterpriseMCPExecutorNode", "GDPRComplianceNode", "MCPServiceDiscoveryNode", "TenantAssignmentNode",
    # SQL
    "DatabaseConnectionNode", "SQLQueryNode", "SQLTransactionNode",
    # cache
    "CacheGetNode", "CacheInvalidateNode", "CacheSetNode",
    # key-value
    "RedisCommandNode", "RedisPubSubNode", "RedisStreamNode",
    # streaming
    "StreamConsumerNode", "StreamProducerNode", "StreamTransformNode",
    # graph
    "GraphDatabaseNode",
    # documents
    "DocumentStoreNode",
    # topics
    "KafkaConsumerNode", "KafkaProducerNode", "KafkaStreamNode",
    # vectors
    "VectorDeleteNode", "VectorQueryNode", "VectorUpsertNode",
    # transactions
    "DistributedTransactionManagerNode", "SagaCoordinatorNode", "SagaStepNode", "TransactionContextNode",
    "TwoPhaseCommitCoordinatorNode",
    # code
    "CodeValidationNode", "EmbeddedJSNode", "EmbeddedPythonNode", "SubprocessNode",
    # AI models
    "AudioNode", "ClassificationNode", "EmbeddingNode", "ImageGenerationNode", "LLMNode", "SentimentNode",
    "SummarizationNode", "TextToSpeechNode", "VisionNode",
    # retrieval
    "ContextAssemblerNode", "DocumentLoaderNode", "EmbeddingStoreNode", "RAGPipelineNode", "RerankNode",
    "TextSplitterNode", "VectorSearchNode",
]

def test_new_registry_holds_the_library_types(registry):
    names = registry.list_types()
    assert all(registry.has_type(name) for name in LIBRARY_TYPES)
    assert set(LIBRARY_TYPES) <= set(names)
    assert names == sorted(names)
    # Two registries are independent and alike.
    assert NodeRegistry().list_types() == names


RECORDS = [{"age": 30, "name": "ann"}, {"age": 17, "name": "bob"}, {"age": 45, "name": "cid"}]


@pytest.mark.parametrize("config, inputs, kept", [
    ({"expression": {"field": "age", "op": "gte", "value": 18}}, {"data": RECORDS}, ["ann", "cid"]),
    # An expression given as input overrides the configured one.
    ({"expression": {"field": "age", "op": "gte", "value": 18}},
     {"data": RECORDS, "expression": {"not": {"field": "name", "op": "regex", "value": "^a"}}}, ["bob", "cid"]),
    (None, {"data": RECORDS, "expression": {"or": [{"field": "name", "op": "equals", "value": "bob"},
                                                  {"field": "age", "op": "gt", "value": 40}]}}, ["bob", "cid"]),
])
def test_filter_node_in_a_workflow(registry, runtime, config, inputs, kept):
    out = run_one(registry, runtime, "FilterNode", config, inputs)
    assert [r["name"] for r in out["filtered"]] == kept
    assert out["count"] == len(kept)
    assert out["dropped_count"] == len(RECORDS) - len(kept)


@pytest.mark.parametrize("inputs, message", [
    ({"data": RECORDS}, "missing required input: expression"),
    ({"data": "x", "expression": {"field": "a", "op": "equals", "value": 1}},
     "invalid input 'data': expected array, got string"),
])
def test_filter_node_errors_reach_python(registry, runtime, inputs, message):
    with pytest.raises(RuntimeError) as info:
        run_one(registry, runtime, "FilterNode", None, inputs)
    assert str(info.value) == FAILED + message


def test_xml_parser_node_round_trip_in_a_workflow(registry, runtime):
    parsed = run_one(registry, runtime, "XMLParserNode", None,
                     {"operation": "parse", "content": '<r><i n="1">a</i><i>b</i></r>'})
    assert parsed == {"result": {"r": {"i": [{"#text": "a", "@n": "1"}, "b"]}}, "success": True}

    picked = run_one(registry, runtime, "XMLParserNode", None,
                     {"operation": "xpath", "content": "<r><a><b>7</b></a></r>", "xpath": "/r/a/b"})
    assert picked["result"] == "7" and picked["success"] is True

    generated = run_one(registry, runtime, "XMLParserNode", None, {"operation": "generate", "data": {"k": "v"}})
    again = run_one(registry, runtime, "XMLParserNode", None, {"operation": "parse", "content": generated["result"]})
    assert again["result"] == {"k": "v"}


def test_xml_parser_node_reports_malformed_text_in_its_outputs(registry, runtime):
    out = run_one(registry, runtime, "XMLParserNode", None, {"operation": "parse", "content": "<a><b>"})
    assert out == {"error": "XML parse error: unclosed tags: a, b", "result": None, "success": False}


def chain(registry, steps, edges):
    b = WorkflowBuilder()
    for type_name, node_id, config in steps:
        b.add_node(type_name, node_id, config)
    for source, output, target, input_name in edges:
        b.connect(source, output, target, input_name)
    return b.build(registry)


def test_file_nodes_write_list_read_and_convert_in_one_workflow(registry, runtime, tmp_path):
    # Writer -> reader -> CSV writer, then the directory listing of what they left behind.
    report = tmp_path / "out" / "report.json"
    wf = chain(registry, [
        ("FileWriterNode", "write", None),
        ("FileReaderNode", "read", None),
        # Configuration reaches a node as inputs too.
        ("CSVProcessorNode", "csv", {"action": "write", "dest_path": str(tmp_path / "out" / "t.csv")}),
    ], [
        ("write", "path", "read", "path"),
        ("read", "content", "csv", "data"),
    ])
    records = [{"id": 1, "name": "ann"}, {"id": 2, "name": "bob, jr"}]
    out = runtime.execute(wf, {"path": str(report), "content": records})["results"]
    assert out["write"] == {"format": "json", "path": str(report), "size_bytes": len(report.read_bytes())}
    assert out["read"]["content"] == records
    assert (tmp_path / "out" / "t.csv").read_text() == 'id,name\n1,ann\n2,"bob, jr"\n'

    listed = run_one(registry, runtime, "DirectoryReaderNode", {"extensions": ["csv", "JSON"]}, {"path": str(tmp_path)})
    assert [(e["name"], e["is_dir"]) for e in listed["entries"]] == [("out", True), ("report.json", False),
                                                                      ("t.csv", False)]
    assert listed["total_size_bytes"] == sum(p.stat().st_size for p in (tmp_path / "out").iterdir())


@pytest.mark.parametrize("type_name, config, inputs, message", [
    ("FileReaderNode", {"max_size_bytes": 1}, {"path": "{big}"}, "resource limit exceeded: file_size (limit: 1 bytes)"),
    ("FileWriterNode", {"mode": "fail"}, {"path": "{big}", "content": "x"}, "node execution failed: file already exists: {big}"),
    ("DirectoryReaderNode", None, {"path": "{big}"}, "invalid input 'path': expected directory, got file"),
    ("CSVProcessorNode", None, {"action": "merge"}, "invalid input 'action': expected read, write, or transform, got merge"),
])
def test_file_node_errors_reach_python(registry, runtime, tmp_path, type_name, config, inputs, message):
    big = tmp_path / "big.txt"
    big.write_text("0123456789")
    inputs = {k: v.replace("{big}", str(big)) if isinstance(v, str) else v for k, v in inputs.items()}
    with pytest.raises(RuntimeError) as info:
        run_one(registry, runtime, type_name, config, inputs)
    assert str(info.value) == FAILED + message.replace("{big}", str(big))
    assert big.read_text() == "0123456789"


def test_file_writer_refuses_undeclared_config_keys_at_build(registry):
    b = WorkflowBuilder()
    b.add_node("FileWriterNode", "n", {"mode": "append", "atomc": False})
    with pytest.raises(RuntimeError, match=r"^workflow build failed: failed to create node 'n' "):
        b.build(registry)


def test_csv_write_takes_the_columns_of_every_row(registry, runtime):
    rows = [{"b": 1, "id": 1}, {"id": 2, "a": "x"}, {"id": 3, "c": None, "B": True}]
    out = run_one(registry, runtime, "CSVProcessorNode", None, {"action": "write", "data": rows})
    # Every key of every row, in key order (a row's own order); missing fields are empty.
    assert out["columns"] == ["B", "a", "b", "c", "id"]
    assert out["content"] == "B,a,b,c,id\n,,1,,1\n,x,,,2\ntrue,,,,3\n"
    same = run_one(registry, runtime, "CSVProcessorNode", None,
                   {"action": "write", "data": [{"b": 1, "a": 2}, {"a": 3, "b": 4}]})
    assert (same["columns"], same["content"]) == (["a", "b"], "a,b\n2,1\n3,4\n")


def wired(registry, type_name, config, *input_names):
    """The node fed by connections from a NoOpNode that passes the workflow's inputs on."""
    return chain(registry, [("NoOpNode", "src", None), (type_name, "n", config)],
                 [("src", name, "n", name) for name in input_names])


def test_wired_nodes_carry_their_settings(registry, runtime, tmp_path):
    data = tmp_path / "t.csv"
    data.write_text("a;b\n1;2\n")
    read = runtime.execute(wired(registry, "CSVProcessorNode", {"action": "read", "delimiter": ";"}, "source_path"),
                           {"source_path": str(data)})["results"]["n"]
    assert read["rows"] == [{"a": "1", "b": "2"}]
    limited = wired(registry, "FileReaderNode", {"max_size_bytes": 4}, "path")
    with pytest.raises(RuntimeError) as info:
        runtime.execute(limited, {"path": str(data)})
    assert str(info.value) == FAILED + "resource limit exceeded: file_size (limit: 4 bytes)"
    log = tmp_path / "log.txt"
    appender = wired(registry, "FileWriterNode", {"mode": "append"}, "path", "content")
    for line in ["one\n", "two\n"]:
        runtime.execute(appender, {"path": str(log), "content": line})
    assert log.read_text() == "one\ntwo\n"
    search = wired(registry, "VectorSearchNode", {"collection": "wired-" + uuid.uuid4().hex, "top_k": 1},
                   "query_embedding")
    assert runtime.execute(search, {"query_embedding": [1.0]})["results"]["n"]["results"] == []


def test_wired_nodes_still_refuse_unknown_keys_unless_allowed(registry, runtime, tmp_path):
    data = tmp_path / "t.csv"
    data.write_text("a\n1\n")
    typo = wired(registry, "CSVProcessorNode", {"action": "read", "delimter": ";"}, "source_path")
    with pytest.raises(RuntimeError) as info:
        runtime.execute(typo, {"source_path": str(data)})
    assert str(info.value).startswith(FAILED + "unknown parameter(s) for node 'CSVProcessorNode': [\"delimter\"] (declared: ")
    allowed = wired(registry, "CSVProcessorNode",
                    {"action": "read", "delimter": ";", "allow_unknown_config_keys": True}, "source_path")
    assert runtime.execute(allowed, {"source_path": str(data)})["results"]["n"]["rows"] == [{"a": "1"}]
    writer = wired(registry, "FileWriterNode", {"extra": 1, "allow_unknown_config_keys": True}, "path", "content")
    runtime.execute(writer, {"path": str(tmp_path / "w.txt"), "content": "x"})
    assert (tmp_path / "w.txt").read_text() == "x"


def test_embedding_store_calls_add_to_a_collection(registry, runtime):
    collection = "notes-" + uuid.uuid4().hex
    store = {"collection": collection}
    first = run_one(registry, runtime, "EmbeddingStoreNode", store,
                    {"chunks": ["cat", "dog"], "embeddings": [[1.0, 0.0], [0.0, 1.0]]})
    second = run_one(registry, runtime, "EmbeddingStoreNode", store,
                     {"chunks": ["fish"], "embeddings": [[1.0, 1.0]]})
    assert first["stored_count"] == 2 and second["stored_count"] == 1
    hits = run_one(registry, runtime, "VectorSearchNode", {"collection": collection, "top_k": 10},
                   {"query_embedding": [1.0, 0.0]})["results"]
    assert sorted((h["id"], h["content"]) for h in hits) == [
        (f"{collection}_0", "cat"), (f"{collection}_1", "dog"), (f"{collection}_2", "fish")]
    # A call with a bad entry stores none of its entries.
    with pytest.raises(RuntimeError, match="embedding at index 1 is not an array"):
        run_one(registry, runtime, "EmbeddingStoreNode", store, {"chunks": ["a", "b"], "embeddings": [[1.0], 5]})
    again = run_one(registry, runtime, "VectorSearchNode", {"collection": collection, "top_k": 10},
                    {"query_embedding": [1.0, 0.0]})["results"]
    assert len(again) == 3

"""StructuredOutput.parse and parse_with_retry (the correction loop), and RetryConfig."""
import pytest

from rudivir import _rudivir

StructuredOutput = _rudivir.StructuredOutput
RetryConfig = _rudivir.RetryConfig
LlmClient = _rudivir.LlmClient

PERSON = {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}}
DEFAULT_TEMPLATE = ("Your response did not match the required JSON schema.\n\nErrors:\n{errors}\n\nExpected schema:\n"
                    "{schema}\n\nPlease respond with ONLY valid JSON matching the schema above. Do not include any "
                    "other text.")


def test_parse_finds_the_json():
    so = StructuredOutput(PERSON)
    for text in ['{"name": "Ada"}', 'Sure:\n```json\n{"name": "Ada"}\n```\nbye', 'The answer is {"name": "Ada"} ok.',
                 '  {"name": "Ada"}  ']:
        assert so.parse(text) == {"name": "Ada"}
    with pytest.raises(ValueError) as info:
        so.parse("just some prose")
    assert str(info.value) == "structured output parse failed: no JSON could be extracted from the LLM response"
    with pytest.raises(ValueError) as info:
        so.parse('{"name": 1}')
    assert str(info.value) == ('structured output parse failed: extracted JSON failed schema validation: '
                               '.name: expected type "string", got "integer"')
    with pytest.raises(TypeError):
        so.parse(5)


def test_output_schema_and_dict_behave_alike():
    a, b = StructuredOutput(PERSON), StructuredOutput(_rudivir.OutputSchema(PERSON))
    for text in ['{"name": "x"}', '{"name": 2}', "none"]:
        outcomes = []
        for so in (a, b):
            try:
                outcomes.append(so.parse(text))
            except ValueError as e:
                outcomes.append(str(e))
        assert outcomes[0] == outcomes[1]


def test_valid_text_makes_no_call():
    client = LlmClient.mock(["never"])
    assert StructuredOutput(PERSON).parse_with_retry('{"name": "Ada"}', client) == {"name": "Ada"}
    assert client.call_count == 0


def test_one_retry_with_the_correction_prompt():
    client = LlmClient.mock(['{"name": "Bob"}'])
    so = StructuredOutput(PERSON)
    assert so.parse_with_retry('{"name": 3}', client) == {"name": "Bob"}
    assert client.call_count == 1
    schema_text = '{\n  "properties": {\n    "name": {\n      "type": "string"\n    }\n  },\n  "required": [\n    "name"\n  ],\n  "type": "object"\n}'
    assert client.last_prompt == DEFAULT_TEMPLATE.replace(
        "{errors}", '- .name: expected type "string", got "integer"').replace("{schema}", schema_text)
    # Text without JSON asks with the fixed parse-failure line.
    client = LlmClient.mock(['{"name": "Bob"}'])
    so.parse_with_retry("no json here", client)
    assert "Errors:\nParse failed: could not extract valid JSON from the response.\n" in client.last_prompt


def test_retries_exhausted():
    client = LlmClient.mock([], default_response='{"name": 1}')
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON, max_retries=2).parse_with_retry("{}", client)
    assert client.call_count == 2
    assert str(info.value) == ('structured output with retry failed: serialization error: structured output '
                               'validation failed after 2 retries: .name: expected type "string", got "integer"')
    client = LlmClient.mock([], default_response="x" * 500)
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON, max_retries=1).parse_with_retry("nothing", client)
    assert str(info.value) == ("structured output with retry failed: serialization error: structured output "
                               "extraction failed: no JSON found in LLM response. Preview: " + "x" * 200 + "...")


def test_zero_retries_make_no_call():
    client = LlmClient.mock(['{"name": "late"}'])
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON, max_retries=0).parse_with_retry('{"name": 1}', client)
    assert "structured output validation failed after 0 retries: " in str(info.value)
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON, max_retries=0).parse_with_retry("short", client)
    assert str(info.value).endswith("no JSON found in LLM response. Preview: short")
    assert client.call_count == 0


def test_a_failed_call_ends_the_loop(double):
    double.queue((500, {"error": "boom"}))
    client = LlmClient(max_retries=0)
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON, max_retries=3).parse_with_retry("no json", client, model="gpt-4o")
    assert str(info.value).startswith("structured output with retry failed: ")
    assert len(double.requests) == 1
    body = double.requests[0]["body"]
    assert b"Parse failed: could not extract valid JSON" in body and b"no json" not in body


def test_each_retry_is_gated_by_a_governed_client(hooks):
    denying = hooks.TargetGovernance(["m-denied"])
    client = LlmClient(provider="mock", governance=denying, role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        StructuredOutput(PERSON).parse_with_retry("{}", client, model="m-denied")
    assert str(info.value) == ("structured output with retry failed: hook blocked execution: outbound llm_call to "
                               "'m-denied' blocked by governance: target denied by the test policy")
    assert client.call_count == 0
    allowing = hooks.TargetGovernance()
    client = LlmClient(provider="mock", governance=allowing, role_address="D1-R1")
    client.add_response('{"name": "ok"}')
    assert StructuredOutput(PERSON).parse_with_retry("{}", client, model="m-ok") == {"name": "ok"}
    assert allowing.targets == ["m-ok"]


def test_retry_config():
    config = RetryConfig()
    assert config.max_retries == 3 and config.template == DEFAULT_TEMPLATE and len(DEFAULT_TEMPLATE) == 193
    assert repr(RetryConfig(max_retries=5)) == "RetryConfig(max_retries=5)"
    assert RetryConfig(template="{schema} {errors} {schema}").template == "{schema} {errors} {schema}"
    with pytest.raises(ValueError) as info:
        RetryConfig(template="only {errors}")
    assert str(info.value) == "template must contain both {errors} and {schema} placeholders"
    for cls in (RetryConfig, lambda max_retries: StructuredOutput(PERSON, max_retries)):
        with pytest.raises(OverflowError) as info:
            cls(max_retries=-1)
        assert str(info.value) == "out of range integral type conversion attempted"
    so = StructuredOutput(PERSON, 7)
    assert so.max_retries == 7 and repr(so) == "StructuredOutput(max_retries=7)"

"""Media inputs read from base64 and files, and the vision and audio processors and the
multimodal orchestrator sending their requests to the provider double."""

import json
import threading

import pytest

from rudivir import _rudivir as r

VISION_SYSTEM = ("You are a vision analysis assistant. Analyze the provided image and respond to the user's "
                 "prompt accurately.")
AUDIO_SYSTEM = "You are an audio transcription assistant. Transcribe the provided audio content accurately."


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


def body(request):
    return json.loads(request["body"])


@pytest.fixture
def client(double):
    # One attempt per request, so a queued failure is the answer.
    return r.LlmClient(max_retries=0)


# ---- inputs ------------------------------------------------------------------------------

@pytest.mark.parametrize("build, text", [
    (lambda: r.ImageInput(b"", "tiff"), "configuration error: unsupported image format: tiff"),
    (lambda: r.ImageInput.from_base64("aGk", "png"), "configuration error: invalid base64 image data: Invalid padding"),
    (lambda: r.ImageInput.from_base64("!!!!", "BMP"), "configuration error: unsupported image format: bmp"),
    (lambda: r.AudioInput(b"", "aac"), "configuration error: unsupported audio format: aac"),
    (lambda: r.AudioInput.from_base64("a===", "wav"), "configuration error: invalid base64 audio data: "),
    (lambda: r.ImageInput.from_file("/nowhere/photo"),
     "configuration error: cannot determine image format: file has no extension: /nowhere/photo"),
    (lambda: r.ImageInput.from_file("/nowhere/photo.xyz"), "configuration error: unsupported image format: xyz"),
    (lambda: r.AudioInput.from_file("/nowhere/clip.mp3"), "configuration error: failed to read audio file /nowhere/clip.mp3: "),
])
def test_media_refusals(build, text):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value).startswith(text)


def test_base64_files_and_lengths(tmp_path):
    hi = r.ImageInput.from_base64("aGk=", "png")
    assert (hi.data, hi.format, hi.description) == (b"hi", "png", None)
    for data in [b"", b"\x00", b"\xff\xfe", bytes(range(256))]:
        assert r.ImageInput.from_base64(r.ImageInput(data, "gif").to_base64(), "gif").data == data
        assert r.AudioInput.from_base64(r.AudioInput(data, "ogg").to_base64(), "OGG").data == data
    assert r.ImageInput(b"x", "jpg").to_data_uri().startswith("data:image/jpeg;base64,")
    with pytest.raises(TypeError) as info:
        r.ImageInput.from_base64(b"aGk=", "png")
    assert names_argument(info, "encoded")

    (tmp_path / "photo.JPG").write_bytes(b"\xff\xd8jpeg")
    (tmp_path / "clip.MP3").write_bytes(b"ID3")
    image = r.ImageInput.from_file(str(tmp_path / "photo.JPG"))
    assert (image.format, image.data, image.description) == ("jpeg", b"\xff\xd8jpeg", None)
    audio = r.AudioInput.from_file(str(tmp_path / "clip.MP3"))
    assert (audio.format, audio.data, audio.language) == ("mp3", b"ID3", None)

    mi = r.MultimodalInput()
    assert len(mi) == 0
    mi.add_text("a")
    mi.add_image(image)
    mi.add_image(image)
    mi.add_audio(audio)
    mi.prompt = "p"
    assert len(mi) == 4


# ---- processors --------------------------------------------------------------------------

def test_vision_requests_follow_the_provider(double, client):
    image = r.ImageInput(b"\x89PNG", "png")
    assert r.VisionProcessor("openai", client).analyze(image, "What is this?") == "from gpt"
    sent = body(double.requests[-1])
    assert (sent["model"], sent["max_tokens"], sent["seed"]) == ("gpt-4o", 4096, 42)
    assert sent["messages"][0] == {"role": "system", "content": VISION_SYSTEM}
    assert [part["type"] for part in sent["messages"][1]["content"]] == ["text", "image_url"]
    assert sent["messages"][1]["content"][0]["text"] == "What is this?"
    assert sent["messages"][1]["content"][1]["image_url"] == {"url": "data:image/png;base64,iVBORw==",
                                                              "detail": "auto"}

    assert r.VisionProcessor("Anthropic", client, "high").analyze(image, "What?") == "from claude"
    request = double.requests[-1]
    sent = body(request)
    assert request["path"].endswith("/messages")
    assert (sent["model"], sent["max_tokens"], sent["system"]) == ("claude-3-sonnet-20240229", 4096, VISION_SYSTEM)
    parts = sent["messages"][0]["content"]
    assert [part["type"] for part in parts] == ["image", "text"]
    assert parts[0]["source"] == {"type": "base64", "media_type": "image/png", "data": "iVBORw=="}
    assert "detail" not in json.dumps(sent)

    assert r.VisionProcessor("anthropic", client, model="gpt-4o-mini").analyze(image, "x") == "from gpt"
    assert body(double.requests[-1])["model"] == "gpt-4o-mini"


def test_vision_failures_and_batches(double, client, tmp_path):
    vision = r.VisionProcessor("openai", client)
    image = r.ImageInput(b"img", "webp")
    double.queue((500, {"error": "boom"}))
    with pytest.raises(RuntimeError) as info:
        vision.analyze(image, "x")
    assert str(info.value).startswith("vision analysis failed: LLM API error from OpenAI: 0 vision analysis failed: ")

    before = len(double.requests)
    with pytest.raises(ValueError) as info:
        vision.analyze_batch([], "p")
    assert str(info.value) == "analyze_batch requires at least one image"
    (tmp_path / "pic.bmp").write_bytes(b"BM")
    with pytest.raises(ValueError) as info:
        vision.analyze_file(str(tmp_path / "pic.bmp"), "p")
    assert str(info.value) == "configuration error: unsupported image format: bmp"
    with pytest.raises(TypeError) as info:
        vision.analyze_batch("png", "p")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert len(double.requests) == before

    double.queue((200, {"choices": [{"message": {"content": "one"}, "finish_reason": "stop"}]}), (500, {"e": 1}))
    with pytest.raises(RuntimeError) as info:
        vision.analyze_batch([image, image, image], "p")
    assert str(info.value).startswith("batch analysis failed: LLM API error from OpenAI: 0 vision analysis failed: ")
    assert len(double.requests) == before + 2

    double.queue((200, {"choices": [{"message": {"content": "a"}, "finish_reason": "stop"}]}),
                 (200, {"choices": [{"message": {"content": "b"}, "finish_reason": "stop"}]}))
    assert vision.analyze_batch((image, r.ImageInput(b"2", "gif")), "p") == ["a", "b"]

    (tmp_path / "pic.gif").write_bytes(b"GIF89a")
    assert vision.analyze_file(str(tmp_path / "pic.gif"), "p") == "from gpt"
    sent = body(double.requests[-1])["messages"][1]["content"][1]["image_url"]["url"]
    assert sent == "data:image/gif;base64,R0lGODlh"


def test_transcription_requests_and_timestamps(double, client, tmp_path):
    audio = r.AudioProcessor("Whisper", client)
    assert audio.transcribe(r.AudioInput(b"abc", "mp3")) == "from gpt"
    sent = body(double.requests[-1])
    assert (sent["model"], sent["max_tokens"], sent["seed"]) == ("gpt-4o", 4096, 42)
    assert sent["messages"][0] == {"role": "system", "content": AUDIO_SYSTEM}
    assert sent["messages"][1]["content"] == [
        {"type": "text", "text": "Transcribe this audio. Source language: auto."},
        {"type": "input_audio", "input_audio": {"data": "YWJj", "format": "mp3"}}]
    (tmp_path / "a.wav").write_bytes(b"RIFF")
    audio.transcribe_file(str(tmp_path / "a.wav"))
    assert audio.transcribe(r.AudioInput(b"x", "flac", language="en")) == "from gpt"
    assert body(double.requests[-1])["messages"][1]["content"][0]["text"].endswith("Source language: en.")

    def answer(text):
        return (200, {"choices": [{"message": {"content": text}, "finish_reason": "stop"}]})

    segments = json.dumps({"text": "hi", "segments": [{"start": 0, "end": 1.5, "text": "hi"},
                                                      {"start": "0", "end": 2, "text": "skipped"}, "junk"]})
    double.queue(answer(segments), answer("plain words"), answer("```json\n" + segments + "\n```"))
    clip = r.AudioInput(b"x", "m4a")
    got = audio.transcribe_with_timestamps(clip)
    assert got == {"text": "hi", "segments": [{"start": 0.0, "end": 1.5, "text": "hi"}]}
    assert list(got) == ["text", "segments"] and isinstance(got["segments"][0]["start"], float)
    assert audio.transcribe_with_timestamps(clip) == {"text": "plain words", "segments": []}
    assert audio.transcribe_with_timestamps(clip)["segments"] == []
    assert body(double.requests[-1])["messages"][1]["content"][0]["text"] == (
        "Transcribe this audio with timestamps. Return JSON with 'text' and 'segments' fields. Source language: auto.")

    double.queue((500, {"e": 1}))
    with pytest.raises(RuntimeError) as info:
        audio.transcribe(clip)
    assert str(info.value).startswith(
        "transcription failed: LLM API error from OpenAI Whisper: 0 audio transcription failed: ")
    double.queue((500, {"e": 1}))
    with pytest.raises(RuntimeError) as info:
        audio.transcribe_with_timestamps(clip)
    assert str(info.value).startswith("transcription with timestamps failed: LLM API error from OpenAI Whisper: 0 "
                                      "audio transcription with timestamps failed: ")


def test_a_refusing_engine_sends_nothing(double):
    engine = r.ZelkGovernanceEngine(json.dumps({"org_id": "test", "name": "Test", "departments": []}))
    governed = r.LlmClient(governance=engine, role_address="D1-R1", max_retries=0)
    before = len(double.requests)
    cases = [
        (lambda: r.VisionProcessor("openai", governed).analyze(r.ImageInput(b"x", "png"), "p"), "vision analysis failed: "),
        (lambda: r.AudioProcessor("openai", governed).transcribe(r.AudioInput(b"x", "mp3")), "transcription failed: "),
    ]
    for call, start in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith(start) and "blocked by governance: " in str(info.value)
    o = r.MultimodalOrchestrator(governed)
    mi = r.MultimodalInput()
    mi.add_text("Hello")
    mi.prompt = "Summarise"
    with pytest.raises(RuntimeError) as info:
        o.process(mi)
    assert str(info.value).startswith("processing failed: hook blocked execution: outbound llm_call to 'gpt-4o' "
                                      "blocked by governance: ")
    # A processor given an ungoverned client still answers to the orchestrator's engine.
    o.set_vision_processor("anthropic", r.LlmClient(max_retries=0, ungoverned=True))
    pictured = r.MultimodalInput()
    pictured.add_image(r.ImageInput(b"x", "png"))
    with pytest.raises(RuntimeError) as info:
        o.process(pictured)
    assert str(info.value).startswith("processing failed: hook blocked execution: outbound llm_call to "
                                      "'claude-3-sonnet-20240229' blocked by governance: ")
    assert len(double.requests) == before


def test_threads_share_one_processor(double, client):
    vision = r.VisionProcessor("openai", client)
    out, errors = [], []

    def work():
        try:
            out.append(vision.analyze(r.ImageInput(b"x", "png"), "p"))
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and out == ["from gpt"] * 8


# ---- orchestrator ------------------------------------------------------------------------

def test_text_alone_needs_no_model_call():
    mock = r.LlmClient.mock()
    o = r.MultimodalOrchestrator(mock)
    mi = r.MultimodalInput()
    mi.add_text("Hello")
    assert o.process(mi) == "[TEXT #1]\nHello"
    assert mock.call_count == 0
    mock.add_response("synthesised")
    mi.prompt = "Summarise"
    assert o.process(mi) == "synthesised"
    assert mock.call_count == 1 and mock.last_prompt == "Summarise"


@pytest.mark.parametrize("items, text", [
    ([], "configuration error: multimodal input is empty: at least one item is required"),
    (["image"], "configuration error: image input provided but no VisionProcessor is configured; "
                "call set_vision_processor() first"),
    (["audio"], "configuration error: audio input provided but no AudioProcessor is configured; "
                "call set_audio_processor() first"),
])
def test_orchestrator_refusals(items, text):
    mi = r.MultimodalInput()
    for item in items:
        (mi.add_image(r.ImageInput(b"x", "png")) if item == "image" else mi.add_audio(r.AudioInput(b"x", "mp3")))
    with pytest.raises(ValueError) as info:
        r.MultimodalOrchestrator(r.LlmClient.mock()).process(mi)
    assert str(info.value) == text


def test_mixed_input_is_analysed_in_order_and_synthesised(double, client):
    o = r.MultimodalOrchestrator(client)
    o.set_vision_processor("openai", client)
    o.set_audio_processor("openai", client)
    mi = r.MultimodalInput()
    mi.add_text("notes")
    mi.add_image(r.ImageInput(b"x", "png"))
    mi.add_audio(r.AudioInput(b"y", "wav"))
    mi.prompt = "What happened?"

    def answer(text):
        return (200, {"choices": [{"message": {"content": text}, "finish_reason": "stop"}]})

    double.queue(answer("a chart"), answer("a voice"), answer("final"))
    before = len(double.requests)
    assert o.process(mi) == "final"
    sent = [body(req) for req in double.requests[before:]]
    assert len(sent) == 3
    assert sent[0]["messages"][1]["content"][0]["text"] == "What happened?"  # the image analysed with the prompt
    synthesis = sent[2]
    assert synthesis["model"] == "gpt-4o" and (synthesis["seed"], synthesis["max_tokens"]) == (42, 4096)
    assert synthesis["messages"][0]["content"].endswith(
        "\n\n[TEXT #1]\nnotes\n\n[IMAGE #2]\na chart\n\n[AUDIO #3]\na voice")
    assert synthesis["messages"][1] == {"role": "user", "content": "What happened?"}

    o.set_synthesis_prompt("no placeholder")
    mi2 = r.MultimodalInput()
    mi2.add_text("t")
    mi2.prompt = "go"
    o.process(mi2)
    assert body(double.requests[-1])["messages"][0] == {"role": "system", "content": "no placeholder"}

    double.queue((500, {"e": 1}))
    with pytest.raises(RuntimeError) as info:
        o.process(mi2)
    assert str(info.value).startswith("processing failed: LLM API error from MultimodalOrchestrator: 0 synthesis failed: ")

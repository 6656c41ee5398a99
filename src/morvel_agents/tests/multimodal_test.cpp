/*
 * Exercises media inputs, the vision and audio processors and the orchestrator without leaving the
 * machine. Provider tests start a QueuedServer with scripted replies, point the provider settings
 * at it through ProviderEnv, and only then build a client from the environment, so that order
 * matters. They then check both what the caller gets back and what reached the server. The
 * orchestrator test swaps the server for a mock provider and counts its calls, which shows when a
 * model is asked and when it is not.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/multimodal/processors.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using test_support::run;
using morvel::AgentError;

// The process id in the directory name keeps parallel test processes apart. Two instances in one
// process would share a directory, and the first to be destroyed would delete the files of both,
// so keep one alive at a time.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("orch-media-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& bytes) const {
    const auto p = path_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps them free of newline translation.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Only builds the name and creates nothing, which lets the cases below refer to files that do
  // not exist.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(MediaInputTest, FormatsFilesAndEncodings) {
  // The data "x" is no real JPEG, so this also shows that create() goes by the given name and does
  // not inspect the bytes.
  EXPECT_EQ(ImageInput::create("x", "Jpg")->format, ImageFormat::Jpeg);
  EXPECT_EQ(ImageInput::create("x", "tiff").error().message(), "configuration error: unsupported image format: tiff");
  EXPECT_EQ(AudioInput::create("x", "MP3")->format, AudioFormat::Mp3);
  EXPECT_EQ(AudioInput::create("x", "aac").error().message(), "configuration error: unsupported audio format: aac");

  TempDir dir;
  auto photo = ImageInput::from_file(dir.file("photo.JPG", "\xFF\xD8"));
  ASSERT_TRUE(photo) << photo.error().message();
  EXPECT_EQ(photo->format, ImageFormat::Jpeg);
  EXPECT_EQ(photo->data, "\xFF\xD8");
  struct Bad {
    std::string path;
    std::string message;
  };
  // A leading dot, as in ".png", starts a file name and not an extension, while "trailing." has an
  // extension with nothing after the dot and fails as an empty format. The missing .tiff file gets
  // a format error, which shows that the format is settled before the file is opened. Only the
  // missing .gif gets as far as the read error.
  const std::vector<Bad> bad = {
      {dir.file(".png", "x"), "configuration error: cannot determine image format: file has no extension: " + dir.path(".png")},
      {dir.file("nodot", "x"), "configuration error: cannot determine image format: file has no extension: " + dir.path("nodot")},
      {dir.file("trailing.", "x"), "configuration error: unsupported image format: "},
      {dir.path("missing.tiff"), "configuration error: unsupported image format: tiff"},
      {dir.path("missing.gif"),
       "configuration error: failed to read image file " + dir.path("missing.gif") + ": No such file or directory"},
  };
  for (const auto& c : bad) {
    auto r = ImageInput::from_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(AudioInput::from_file(dir.path("x")).error().message(),
            "configuration error: cannot determine audio format: file has no extension: " + dir.path("x"));

  auto png = *ImageInput::create("abc", "png");
  // Three bytes fill one base64 group exactly, so "abc" gives YWJj without padding. Two bytes, as
  // in "ab" below, need one padding sign: YWI=.
  EXPECT_EQ(png.to_data_uri(), "data:image/png;base64,YWJj");
  EXPECT_EQ(ImageInput::from_base64("YWJj", "gif")->data, "abc");
  // Three characters are not a whole base64 group of four, and the missing padding is refused, not
  // filled in.
  EXPECT_FALSE(ImageInput::from_base64("YWJ", "gif"));
  EXPECT_EQ(AudioInput::create("ab", "m4a")->to_base64(), "YWI=");
  MultimodalInput input;
  input.add_text("t");
  input.add_image(png);
  EXPECT_EQ(input.size(), 2u);
}

TEST(MediaInputTest, TimestampedReplies) {
  // A reply that is not JSON is taken whole as the text, with no segments.
  auto prose = read_timestamped_reply("just words");
  EXPECT_EQ(prose.text, "just words");
  EXPECT_TRUE(prose.segments.empty());
  // Of the five entries, the first and last survive. The others lack an end, give the start as a
  // string, or are a bare number, and each is dropped without failing the rest. The extra key "x"
  // is ignored, and the integer 2 reads as 2.0.
  auto mixed = read_timestamped_reply(
      R"({"text":"all","segments":[{"start":2,"end":3.5,"text":"a","x":1},{"start":1,"text":"no end"},{"start":"2","end":3,"text":"s"},7,{"start":4,"end":5,"text":"b"}]})");
  EXPECT_EQ(mixed.text, "all");
  EXPECT_EQ(mixed.segments, (std::vector<TranscriptSegment>{{2.0, 3.5, "a"}, {4.0, 5.0, "b"}}));
  // JSON whose "text" is not a string falls back to the whole reply, braces included.
  EXPECT_EQ(read_timestamped_reply(R"({"text":5})").text, R"({"text":5})");
  EXPECT_TRUE(read_timestamped_reply(R"({"text":"t","segments":{}})").segments.empty());
}

// Every provider pointed at one loopback double, with keys, while it lives.
class ProviderEnv {
 public:
  // The server must already be listening, because its port becomes part of each base URL.
  explicit ProviderEnv(const http::testing::QueuedServer& server) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    set("RUDIVIR_BASE_URL_OVERRIDES", "openai=" + origin + "/v1,anthropic=" + origin + "/v1,google=" + origin + "/v1beta");
    set("OPENAI_API_KEY", "sk-openai");
    set("ANTHROPIC_API_KEY", "sk-ant");
    set("GOOGLE_API_KEY", "g-key");
  }
  // Unsets the variables and does not restore earlier values, so later tests in this process see
  // them as absent.
  ~ProviderEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  void set(std::string name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // The name is moved only after setenv has used its characters; the saved copy is what the
    // destructor unsets.
    names_.push_back(std::move(name));
  }
  std::vector<std::string> names_;
};

// Builds the smallest chat reply these tests need, with the text at choices[0].message.content.
http::testing::ServerReply openai_reply(std::string text) {
  return {200, {{"Content-Type", "application/json"}},
          core::to_json(core::Value(core::ValueMap{
              {"choices", core::Value(core::ValueArray{core::Value(core::ValueMap{
                              {"message", core::Value(core::ValueMap{{"content", core::Value(text)}})}})})}}))};
}

TEST(VisionProcessorTest, PartsReachTheProviderInItsOrder) {
  // One reply is enough, since only the OpenAI processor sends a request here. The others are
  // checked through content_parts().
  http::testing::QueuedServer server({openai_reply("a cat")});
  ProviderEnv env(server);
  auto client = std::make_shared<const morvel::LlmClient>(*morvel::LlmClient::from_env());
  VisionProcessor openai{VisionProvider::OpenAI, kDefaultDetailLevel, std::nullopt, client, nullptr};
  auto png = *ImageInput::create("abc", "png");
  auto r = run(openai.analyze(png, "what is it?"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a cat");
  const auto body = *core::read_json_value(server.requests().back().body);
  // Writing the parsed body out again gives compact JSON, so the searches below do not depend on
  // the spacing the client sent.
  const std::string text = core::to_json(body);
  EXPECT_NE(text.find(R"("model":"gpt-4o")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("detail":"auto")"), std::string::npos) << text;
  EXPECT_NE(text.find("data:image/png;base64,YWJj"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("seed":42)"), std::string::npos) << text;

  VisionProcessor anthropic{VisionProvider::Anthropic, kDefaultDetailLevel, std::nullopt, client, nullptr};
  EXPECT_EQ(anthropic.effective_model(), "claude-3-sonnet-20240229");
  auto parts = anthropic.content_parts(png, "p");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<morvel::ImagePart>(parts[0]));
  // The Anthropic parts start with the image and carry no detail level, although the processor was
  // given one.
  EXPECT_FALSE(std::get<morvel::ImagePart>(parts[0]).detail);
  VisionProcessor google{VisionProvider::Google, DetailLevel::High, std::nullopt, client, nullptr};
  auto google_parts = google.content_parts(png, "p");
  // Google takes the text first and the image second. Detail is dropped here too, even though High
  // was requested.
  EXPECT_TRUE(std::holds_alternative<morvel::TextPart>(google_parts[0]));
  EXPECT_FALSE(std::get<morvel::ImagePart>(google_parts[1]).detail);

  AudioProcessor audio{AudioProvider::OpenAIWhisper, std::nullopt, client, nullptr};
  auto audio_parts = audio.content_parts(*AudioInput::create("ab", "m4a"), false);
  EXPECT_EQ(std::get<morvel::TextPart>(audio_parts[0]).text, "Transcribe this audio. Source language: auto.");
  // The MIME type and the format name differ for m4a, so a part carries both.
  EXPECT_EQ(std::get<morvel::AudioPart>(audio_parts[1]).mime_type, "audio/mp4");
  EXPECT_EQ(std::get<morvel::AudioPart>(audio_parts[1]).format, "m4a");
}

TEST(VisionProcessorTest, BatchesGovernanceAndClientFailures) {
  http::testing::QueuedServer server({openai_reply("one"), {400, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad"}})"}});
  ProviderEnv env(server);
  auto client = std::make_shared<const morvel::LlmClient>(*morvel::LlmClient::from_env());
  VisionProcessor vision{VisionProvider::OpenAI, kDefaultDetailLevel, "gpt-4o", client, nullptr};
  EXPECT_EQ(run(vision.analyze_batch({}, "p")).error().message(), "configuration error: analyze_batch requires at least one image");
  // An empty batch is refused before a request is made.
  EXPECT_EQ(server.count(), 0u);
  auto png = *ImageInput::create("abc", "png");
  // The first image succeeds, the second gets the 400, and the third is never sent, hence two
  // requests for three images. The batch returns only the error; the answer "one" is lost.
  auto batch = run(vision.analyze_batch({png, png, png}, "p"));
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().message().starts_with("LLM API error from OpenAI: 0 vision analysis failed: ")) << batch.error().message();
  EXPECT_EQ(server.count(), 2u);

  AudioProcessor google{AudioProvider::Google, std::nullopt, client, nullptr};
  // Both queued replies are used up by now, so just the error kind and the start of its text are
  // checked.
  auto failed = run(google.transcribe(*AudioInput::create("ab", "wav")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AgentError::Kind::LlmApi);
  EXPECT_TRUE(failed.error().message().starts_with("LLM API error from Google: 0 audio transcription failed: "))
      << failed.error().message();

  // Taken after the Google attempt, so requests made by it do not count against the denied call.
  const auto before = server.count();
  VisionProcessor denied{VisionProvider::OpenAI, kDefaultDetailLevel, std::nullopt, client,
                         std::make_shared<testing::DenyAll>()};
  EXPECT_EQ(run(denied.analyze(png, "p")).error().kind, AgentError::Kind::HookBlocked);
  EXPECT_EQ(server.count(), before);
}

TEST(MultimodalOrchestratorTest, ContextSynthesisAndMissingProcessors) {
  auto mock = std::make_shared<morvel::MockLlmProvider>();
  auto client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  MultimodalOrchestrator orchestrator(client, std::nullopt);
  MultimodalInput text;
  text.add_text("Context");
  // Without a prompt the assembled context is itself the result, and no model is called.
  EXPECT_EQ(*run(orchestrator.process(text)), "[TEXT #1]\nContext");
  EXPECT_EQ(mock->call_count(), 0u);
  EXPECT_EQ(run(orchestrator.process(MultimodalInput{})).error().message(),
            "configuration error: multimodal input is empty: at least one item is required");

  text.prompt = "Summarise";
  mock->add_response("summary");
  // The same input with a prompt triggers one synthesis call, and its answer replaces the context.
  EXPECT_EQ(*run(orchestrator.process(text)), "summary");
  EXPECT_EQ(mock->call_count(), 1u);
  EXPECT_EQ(mock->last_prompt(), "Summarise");

  MultimodalInput mixed;
  mixed.add_audio(*AudioInput::create("ab", "mp3"));
  mixed.add_image(*ImageInput::create("abc", "png"));
  orchestrator.set_audio_processor(AudioProcessor{AudioProvider::OpenAIWhisper, std::nullopt, client, nullptr});
  // Items are handled in the order added, and a missing processor is noticed only when its item
  // comes up. The audio call has been spent by then.
  auto missing = run(orchestrator.process(mixed));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "configuration error: image input provided but no VisionProcessor is configured; call set_vision_processor() first");
  EXPECT_EQ(mock->call_count(), 2u);  // the audio item was transcribed first

  // A governed orchestrator hands its interceptor to a processor installed without one.
  auto deny = std::make_shared<testing::DenyAll>();
  orchestrator.set_interceptor(deny);
  orchestrator.set_vision_processor(VisionProcessor{VisionProvider::OpenAI, kDefaultDetailLevel, std::nullopt, client, nullptr});
  MultimodalInput image_only;
  image_only.add_image(*ImageInput::create("abc", "png"));
  EXPECT_EQ(run(orchestrator.process(image_only)).error().kind, AgentError::Kind::HookBlocked);
  // The interceptor is asked once, and with the default model's name, since the processor was
  // given none.
  EXPECT_EQ(deny->asked(), (std::vector<std::string>{"llm_call:gpt-4o"}));

  // Numbers count items across kinds, so the image is #2 although it is the first image.
  EXPECT_EQ(multimodal_context({{"text", "a", {}}, {"image", "b", {}}}), "[TEXT #1]\na\n\n[IMAGE #2]\nb");
}

}  // namespace
}  // namespace rudivir::morvel_agents

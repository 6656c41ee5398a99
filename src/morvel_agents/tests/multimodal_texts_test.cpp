/*
 * Pins the fixed texts around media formats, providers and detail levels: their names, MIME types,
 * default models and refusal messages. Each parser is fed accepted spellings as well as refused
 * ones, and refusals are compared in both kind and full display text. The first test also fixes
 * the numeric order of the format enums, which the parsing table in the second relies on for its
 * expected indexes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "morvel_agents/multimodal/media_format.h"
#include "morvel_agents/multimodal/providers.h"

namespace rudivir::morvel_agents {
namespace {

TEST(MultimodalTextsTest, FormatNamesMimeTypesAndDisplayTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> images = {
      {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}};
  // Stops the test if a format is added without a row here. The loop indexes both lists by the
  // same position, so their sizes have to agree first.
  ASSERT_EQ(images.size(), kAllImageFormats.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageFormat f = kAllImageFormats[i];
    // Enum values must run from 0 without gaps and in list order. For example, webp sits at
    // position 3 and must have the value 3.
    EXPECT_EQ(static_cast<std::size_t>(f), i);
    EXPECT_EQ(format_name(f), images[i].first);
    EXPECT_EQ(fmt::format("{}", f), images[i].first);
    EXPECT_EQ(mime_type(f), images[i].second);
  }
  // The MIME subtype is not simply the format name: mp3 maps to audio/mpeg and m4a to audio/mp4.
  const std::vector<std::pair<std::string_view, std::string_view>> audio = {
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"flac", "audio/flac"}, {"m4a", "audio/mp4"}};
  ASSERT_EQ(audio.size(), kAllAudioFormats.size());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const AudioFormat f = kAllAudioFormats[i];
    EXPECT_EQ(static_cast<std::size_t>(f), i);
    EXPECT_EQ(format_name(f), audio[i].first);
    EXPECT_EQ(fmt::format("{}", f), audio[i].first);
    EXPECT_EQ(mime_type(f), audio[i].second);
  }

  EXPECT_EQ(fmt::format("{}|{}|{}", VisionProvider::OpenAI, VisionProvider::Anthropic, VisionProvider::Google),
            "OpenAI|Anthropic|Google");
  // Formatting gives the display name "OpenAI Whisper", while provider_name() below gives the
  // identifier "openai_whisper". The two are not interchangeable.
  EXPECT_EQ(fmt::format("{}|{}", AudioProvider::OpenAIWhisper, SpeechProvider::Google), "OpenAI Whisper|Google");
  EXPECT_EQ(fmt::format("{}|{}|{}", DetailLevel::Low, DetailLevel::High, kDefaultDetailLevel), "low|high|auto");
  EXPECT_EQ(provider_name(AudioProvider::OpenAIWhisper), "openai_whisper");
  EXPECT_EQ(provider_name(VisionProvider::Anthropic), "anthropic");
  EXPECT_EQ(default_model(VisionProvider::Anthropic), "claude-3-sonnet-20240229");
  EXPECT_EQ(default_model(VisionProvider::Google), "gemini-1.5-pro");
  EXPECT_EQ(default_model(AudioProvider::OpenAIWhisper), "gpt-4o");
}

TEST(MultimodalTextsTest, ParsesFormatNames) {
  struct Case {
    std::string_view name;
    bool image;
    int expected;              // enum index, or -1 when refused
    std::string_view display;  // refusal text
  };
  // Case is ignored and "jpg" is an alias of jpeg, but spaces are not trimmed, so " png" is
  // refused and its message holds two spaces in a row. Refusals quote the lower-cased name, as BMP
  // becoming bmp shows. The non-ASCII literal is split in two because the letters A and C are hex
  // digits and would otherwise be read as part of the \x84 escape.
  const std::vector<Case> cases = {
      {"PNG", true, 0, ""},
      {"Jpg", true, 1, ""},
      {"JPEG", true, 1, ""},
      {"webp", true, 3, ""},
      {"tiff", true, -1, "configuration error: unsupported image format: tiff"},
      {"BMP", true, -1, "configuration error: unsupported image format: bmp"},
      {" png", true, -1, "configuration error: unsupported image format:  png"},
      {"", true, -1, "configuration error: unsupported image format: "},
      {"MP3", false, 0, ""},
      {"M4A", false, 4, ""},
      {"flac", false, 3, ""},
      {"aac", false, -1, "configuration error: unsupported audio format: aac"},
      {"jpg", false, -1, "configuration error: unsupported audio format: jpg"},
      // Non-ASCII names are lower-cased fully before the comparison and in the text.
      {"\xC3\x84" "AC", false, -1, "configuration error: unsupported audio format: \xC3\xA4" "ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MultimodalError> error;
    // Stays -1 when the parser refuses, so one comparison covers both outcomes; the error is kept
    // for the text check.
    int got = -1;
    if (c.image) {
      auto r = parse_image_format(c.name);
      if (r) got = static_cast<int>(*r); else error = r.error();
    } else {
      auto r = parse_audio_format(c.name);
      if (r) got = static_cast<int>(*r); else error = r.error();
    }
    EXPECT_EQ(got, c.expected);
    if (c.expected < 0) {
      // Must stop the test here, as the next lines dereference the optional.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, MultimodalError::Kind::Config);
      EXPECT_EQ(error->display(), c.display);
    }
  }
}

TEST(MultimodalTextsTest, ParsesProviderAndDetailNames) {
  // The result is compared whole, so a refusal shows up as a mismatch and is never dereferenced.
  EXPECT_EQ(parse_vision_provider("OpenAI"), VisionProvider::OpenAI);
  EXPECT_EQ(parse_vision_provider("ANTHROPIC"), VisionProvider::Anthropic);
  EXPECT_EQ(parse_vision_provider("google"), VisionProvider::Google);
  // Three spellings lead to the same audio provider, again without regard to case.
  for (const std::string_view alias : {"openai_whisper", "Whisper", "OPENAI"}) {
    EXPECT_EQ(parse_audio_provider(alias), AudioProvider::OpenAIWhisper) << alias;
  }
  EXPECT_EQ(parse_audio_provider("Google"), AudioProvider::Google);
  EXPECT_EQ(parse_detail_level("high"), DetailLevel::High);

  struct Refusal {
    std::expected<int, MultimodalError> result;
    MultimodalError::Kind kind;
    std::string_view text;
  };
  // Turns results of different enum types into one type so they fit in a single table. The number
  // itself is not checked; only the error matters.
  auto as_int = [](auto r) -> std::expected<int, MultimodalError> {
    if (r) return static_cast<int>(*r);
    return std::unexpected(r.error());
  };
  // Provider refusals quote the lower-cased name, so "Azure" appears as "azure". The audio message
  // suggests only two names, although "whisper" and "openai" are accepted as well.
  const std::vector<Refusal> refusals = {
      {as_int(parse_vision_provider("Azure")), MultimodalError::Kind::UnknownProvider,
       R"(unknown vision provider: "azure"; use "openai", "anthropic", or "google")"},
      // A vision name is no audio name, and a quote in the name is escaped.
      {as_int(parse_audio_provider("Anthropic\"x")), MultimodalError::Kind::UnknownProvider,
       R"(unknown audio provider: "anthropic\"x"; use "openai_whisper" or "google")"},
      {as_int(parse_vision_provider("openai_whisper")), MultimodalError::Kind::UnknownProvider,
       R"(unknown vision provider: "openai_whisper"; use "openai", "anthropic", or "google")"},
      // Detail names are matched exactly and quoted as given.
      {as_int(parse_detail_level("HIGH")), MultimodalError::Kind::UnknownDetailLevel,
       R"(unknown detail level: "HIGH"; use "low", "high", or "auto")"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, r.kind);
    EXPECT_EQ(r.result.error().display(), r.text);
  }
}

}  // namespace
}  // namespace rudivir::morvel_agents

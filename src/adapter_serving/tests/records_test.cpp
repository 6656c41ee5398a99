/*
 * Pins the texts, defaults and limits of the serving records: sampling parameter checks, engine
 * error messages, adapter ids, training methods, finish reasons and requests. Most expectations
 * compare whole strings, so a changed wording, number format or order of checks fails here. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "adapter_serving/adapter_id.h"
#include "adapter_serving/adapter_records.h"
#include "adapter_serving/engine_error.h"
#include "adapter_serving/inference_records.h"

namespace rudivir::adapter_serving {
namespace {

std::string validation_text(const SamplingParams& p) {
  auto r = validate_sampling_params(p);
  return r ? std::string("ok") : r.error().message();
}

TEST(SamplingParams, RulesApplyInOrderWithSinglePrecisionTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SamplingParams p;
    std::string expected;
  };
  // Starts from the defaults, which the first case shows to be valid, so a refusal can only come
  // from the fields a case changes.
  auto with = [](auto change) {
    SamplingParams p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {SamplingParams{}, "ok"},
      {with([](auto& p) { p.temperature = 0.0f; }), "invalid sampling params: temperature must be > 0, got 0"},
      {with([&](auto& p) { p.temperature = nan; }), "invalid sampling params: temperature must be finite, got NaN"},
      {with([&](auto& p) {
         // Two faults at once: the expected text names presence_penalty, which fixes that it is
         // checked before max_tokens.
         p.presence_penalty = inf;
         p.max_tokens = 0;
       }),
       "invalid sampling params: presence_penalty must be finite, got inf"},
      {with([](auto& p) { p.top_p = 1.5f; }), "invalid sampling params: top_p must be in [0.0, 1.0], got 1.5"},
      {with([](auto& p) { p.top_p = 0.0f; }), "ok"},
      {with([](auto& p) { p.top_p = 1.0f; }), "ok"},
      {with([](auto& p) { p.top_k = 2147483647u; }), "ok"},
      {with([](auto& p) { p.top_k = 2147483648u; }),
       "invalid sampling params: top_k must be <= 2147483647, got 2147483648"},
      {with([](auto& p) { p.max_tokens = 0; }), "invalid sampling params: max_tokens must be > 0"},
      {with([](auto& p) { p.max_tokens = 1048576; }), "ok"},
      {with([](auto& p) { p.max_tokens = 1048577; }),
       "invalid sampling params: max_tokens must be <= 1048576, got 1048577"},
      {with([](auto& p) { p.repetition_penalty = 0.0f; }), "ok"},
      {with([](auto& p) { p.repetition_penalty = -0.5f; }),
       "invalid sampling params: repetition_penalty must be >= 0.0, got -0.5"},
      {with([](auto& p) { p.frequency_penalty = -2.0f; }), "ok"},
      {with([](auto& p) { p.temperature = 0.7f; p.top_p = 1.1f; }),
       "invalid sampling params: top_p must be in [0.0, 1.0], got 1.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_text(c.p), c.expected);
}

TEST(EngineError, RendersEveryKind) {
  using K = EngineErrorKind;
  EXPECT_EQ(EngineError::of(K::ModelNotFound, "/m").message(), "model not found: /m");
  // Kinds without a detail must render with no trailing colon.
  EXPECT_EQ(EngineError::of(K::NoModelLoaded).message(), "no model loaded");
  EXPECT_EQ(EngineError::of(K::BackendNotReady).message(), "backend not ready");
  EXPECT_EQ(EngineError::of(K::Io, "x").message(), "io error: x");
  EXPECT_EQ(EngineError::of(K::Internal, "y").message(), "internal: y");
  EXPECT_EQ(EngineError::of(K::PathNotAllowed, "z").message(), "path not allowed: z");
  EXPECT_EQ(EngineError::of(K::AdapterNotLoaded, "a").message(), "adapter not loaded: a");
}

TEST(AdapterId, ParsesEveryFormAndDescribesFaults) {
  const AdapterId id = AdapterId::generate();
  const std::string text = id.text();
  ASSERT_EQ(text.size(), 36u);
  // After 8 digits, a hyphen, 4 digits and a hyphen, index 14 is the version digit. Index 19 opens
  // the fourth group and carries the variant, whose leading bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  std::string upper_simple;
  for (char c : text)
    if (c != '-') upper_simple += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hyphenated, plain upper-case, braced and URN spellings must all give the same id.
  for (const std::string& form : {text, upper_simple, "{" + text + "}", "urn:uuid:" + text}) {
    auto parsed = AdapterId::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, id);
  }
  EXPECT_EQ(AdapterId::parse("").error(), "invalid length: found 0");
  // The length is wrong as well, but the bad character is reported first, with its position
  // counted from zero.
  EXPECT_EQ(AdapterId::parse("abcx").error(), "invalid character: found `x` at 3");
  EXPECT_EQ(AdapterId::parse("0123-4567").error(), "invalid group count: expected 5, found 2");
  // The groups hold 7, 4, 4, 4 and 13 digits, so the total of 36 characters is right and only the
  // group check can catch it.
  EXPECT_EQ(AdapterId::parse("0123456-89ab-cdef-0123-456789abcdef0").error(),
            "invalid group length in group 0: expected 8, found 7");
  EXPECT_NE(AdapterId::generate(), id);
}

TEST(TrainingMethod, ParsesTextNamesOnly) {
  EXPECT_EQ(*parse_training_method("full_fine_tune"), TrainingMethod::FullFineTune);
  EXPECT_EQ(training_method_display(TrainingMethod::FullFineTune), "Full Fine-Tune");
  EXPECT_EQ(training_method_display(*parse_training_method("ia3")), "IA3");
  // The enumerator's spelling is not accepted as input, and the error repeats the text as given.
  EXPECT_EQ(parse_training_method("LoRA").error(), "unknown training method: LoRA");
  AdapterMetadata m;
  EXPECT_EQ(m.method, TrainingMethod::LoRA);
  EXPECT_EQ(m.rank, 16u);
  EXPECT_EQ(m.alpha, 32.0f);
}

TEST(FinishReason, TextsAndNames) {
  EXPECT_EQ(finish_reason_text(InferenceFinishReason::EndOfSequence), "end_of_sequence");
  EXPECT_EQ(finish_reason_name(InferenceFinishReason::MaxTokens), "MaxTokens");
  EXPECT_EQ(parse_finish_reason("cancelled"), InferenceFinishReason::Cancelled);
  // The upper-case form is refused, so a caller must not rely on case folding.
  EXPECT_FALSE(parse_finish_reason("MAX_TOKENS"));
}

TEST(InferenceRequest, FreshIdPerRequest) {
  auto a = InferenceRequest::create("p");
  auto b = InferenceRequest::create("p");
  // The same prompt twice still gives two ids, so ids tell requests apart even when their content
  // is equal.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.version(), 4u);
  EXPECT_EQ(duration_ms(core::Duration::from_millis(250)), 250.0);
}

}  // namespace
}  // namespace rudivir::adapter_serving

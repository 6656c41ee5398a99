#include <gtest/gtest.h>

#include "core/display_texts.h"
#include "core/durability/dlq_error.h"

namespace rudivir::core {
namespace {

TEST(DisplayTextsTest, ExporterAndDeadLetterTexts) {
  EXPECT_EQ(exporter_type_name(ExporterType::Otlp), "otlp");
  EXPECT_EQ(exporter_type_name(ExporterType::Jaeger), "jaeger");
  EXPECT_EQ(exporter_type_name(ExporterType::Stdout), "stdout");
  EXPECT_EQ(DlqError::full(1000).to_string(), "dead letter queue is full (capacity: 1000)");
  EXPECT_EQ(DlqError::storage("push failed: x").to_string(), "DLQ error: push failed: x");
}

}  // namespace
}  // namespace rudivir::core

#include <gtest/gtest.h>

#include <cerrno>

#include "core/durability/durability_error.h"
#include "core/durability/resume_refusal.h"
#include "core/durability/utc_text.h"

namespace rudivir::core {
namespace {

TEST(DurabilityErrorTest, DisplayCarriesKindPrefixAndPayloadUnchanged) {
  EXPECT_EQ(DurabilityError::storage("").to_string(), "storage error: ");
  EXPECT_EQ(DurabilityError::storage("load failed: x").to_string(), "storage error: load failed: x");
  DurabilityError ser = DurabilityError::serialization("bad \"q\"\nline");
  EXPECT_EQ(ser.to_string(), "serialization error: bad \"q\"\nline");
  EXPECT_EQ(ser.debug(), R"(Serialization("bad \"q\"\nline"))");
  EXPECT_EQ(DurabilityError::storage("s").debug(), R"(Storage("s"))");
  DurabilityError io = DurabilityError::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), R"(Io(Os { code: 2, message: "No such file or directory" }))");
  EXPECT_EQ(io.kind(), DurabilityError::Kind::Io);
}

TEST(UtcTextTest, FixedWidthWholeSecondsOrderedAsText) {
  EXPECT_EQ(utc_seconds_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_seconds_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_seconds_text(1772874300), "2026-03-07T09:05:00Z");
  EXPECT_LT(utc_seconds_text(1772874300), utc_seconds_text(1772874301));
  EXPECT_LT(utc_seconds_text(0), utc_now_text());
  EXPECT_EQ(utc_now_text().size(), 20u);
  // A cutoff never falls before the epoch; across a leap day it borrows correctly.
  EXPECT_EQ(utc_cutoff_text_at(1709251230, 60), "2024-02-29T23:59:30Z");
  EXPECT_EQ(utc_cutoff_text_at(100, 101), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_cutoff_text_at(100, UINT64_MAX), "1970-01-01T00:00:00Z");
}

TEST(ResumeRefusalTest, MessagesFillTheRuntimeTemplates) {
  EXPECT_EQ(NotResumableReason::unsupported_version(3).message(), "format version 3 is not supported");
  EXPECT_EQ(checkpoint_not_resumable_message("r", "c", 3, NotResumableReason::unsupported_version(3)),
            "refusing to resume run_id r: checkpoint c (format v3) cannot be resumed: format version 3 is not "
            "supported");
  EXPECT_EQ(resume_refused_message("r", "c", ResumeRefusalReason::checkpoint_absent()),
            "refusing to resume run_id r: checkpoint c is not in the checkpoint store. A cancelled run's payload "
            "is purged, so a checkpoint that has gone is one that must not be resumed");
  std::string unreadable = ResumeRefusalReason::execution_record_unreadable("").message();
  EXPECT_TRUE(unreadable.ends_with("is unknown: ")) << unreadable;
  EXPECT_NE(NotResumableReason::predates_gate_record("n7").message().find("node 'n7' below"), std::string::npos);
  EXPECT_NE(ResumeRefusalReason::killed_by_operator("2026-01-01T00:00:00Z").message().find(
                "predates a kill recorded at 2026-01-01T00:00:00Z: an operator"),
            std::string::npos);
}

TEST(ResumeRefusalTest, DebugUsesVariantAndFieldNames) {
  EXPECT_EQ(NotResumableReason::predates_gate_record("n").debug(), R"(PredatesGateRecord { unfinished_node_id: "n" })");
  EXPECT_EQ(NotResumableReason::unsupported_version(3).debug(), "UnsupportedVersion(3)");
  EXPECT_EQ(NotResumableReason::version_field_mismatch().debug(), "VersionFieldMismatch");
  EXPECT_EQ(ResumeRefusalReason::killed_by_operator("t").debug(), R"(KilledByOperator { killed_at: "t" })");
  EXPECT_EQ(ResumeRefusalReason::no_checkpoint_store().debug(), "NoCheckpointStore");
}

}  // namespace
}  // namespace rudivir::core

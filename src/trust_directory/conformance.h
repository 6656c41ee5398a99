// The trust-protocol conformance suite: 26 numbered tests run in a fixed order on a
// loaded project (several of them write records into it), a report with one result
// per test that ran, and the highest conformance level the results earn. A failing
// or throwing test is a result, never an error of the run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace rudivir::trust_directory {

class TrustProject;

enum class ConformanceLevel : std::uint8_t { Compatible, Conformant, Complete };
enum class RequirementLevel : std::uint8_t { Must, Should, May };
enum class TestOutcome : std::uint8_t { Passed, Failed, Undetermined };

std::string_view conformance_level_name(ConformanceLevel level);  // "Compatible", ...
std::string_view test_outcome_name(TestOutcome outcome);           // "passed", "failed", "no_basis"

struct ConformanceTest {
  std::string_view id;
  std::string_view description;
  RequirementLevel requirement;
};

extern const std::array<ConformanceTest, 26> kConformanceTests;

struct ConformanceTestResult {
  std::string name;
  TestOutcome outcome = TestOutcome::Passed;
  std::string message;
  std::uint64_t duration_ms = 0;
};

struct ConformanceReport {
  std::vector<ConformanceTestResult> results;
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t undetermined = 0;
  std::uint64_t skipped = 0;
  std::optional<ConformanceLevel> level;
};

struct StepResult {
  TestOutcome outcome = TestOutcome::Passed;
  std::string text;  // the failure message or the undetermined reason
  static StepResult pass() { return {}; }
  static StepResult fail(std::string m) { return {TestOutcome::Failed, std::move(m)}; }
  static StepResult undetermined(std::string r) { return {TestOutcome::Undetermined, std::move(r)}; }
};

// One test by its exact id; an unknown id fails with "unknown test ID: <id>".
StepResult run_conformance_step(std::string_view id, TrustProject& project);

ConformanceReport run_conformance_suite(TrustProject& project, ConformanceLevel target);

// The same run with the step function given (tests use it to make a step throw).
using ConformanceStep = std::function<StepResult(std::string_view, TrustProject&)>;
ConformanceReport run_conformance_suite_with(TrustProject& project, ConformanceLevel target,
                                             const ConformanceStep& step);

std::optional<ConformanceLevel> achieved_level(const std::vector<ConformanceTestResult>& results);

}  // namespace rudivir::trust_directory

// Read as "compatible", "conformant", "complete".
template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::ConformanceLevel> {
  using E = rudivir::trust_directory::ConformanceLevel;
  static constexpr std::string_view name = "ConformanceLevel";
  static constexpr std::array variants{std::pair{E::Compatible, std::string_view("compatible")},
                                       std::pair{E::Conformant, std::string_view("conformant")},
                                       std::pair{E::Complete, std::string_view("complete")}};
};

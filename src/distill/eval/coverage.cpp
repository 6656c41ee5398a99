/*
 * Compares the anchors a run's probes retrieved with the knowledge items the caller declared, and
 * puts activation lists in a canonical form. Both sides become ordered sets, so set algorithms can
 * split them into three sorted lists, from which the ratio and the completeness answer are derived
 * on request.
 */
#include "distill/eval/coverage.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "core/log.h"
#include "distill/eval/expectation.h"

namespace rudivir::distill::eval {

// Undeclared anchors do not enter the ratio: three of four declared items surfaced gives 0.75,
// whatever else was retrieved.
std::optional<double> CoverageReport::coverage() const noexcept {
  if (!has_basis()) return std::nullopt;
  return static_cast<double>(exercised.size()) / static_cast<double>(declared_total);
}

// With nothing declared the unexercised list is empty too, so without the guard an unmeasured run
// would read as complete.
std::optional<bool> CoverageReport::is_complete() const noexcept {
  if (!has_basis()) return std::nullopt;
  return unexercised.empty();
}

CoverageReport compute_coverage(std::span<const EvalSample> probes, std::span<const std::string> declared_knowledge) {
  // std::string compares byte-wise, which is the order the report promises.
  const std::set<std::string> declared(declared_knowledge.begin(), declared_knowledge.end());
  std::set<std::string> surfaced;
  for (const EvalSample& probe : probes)
    for (const RankedChunk& chunk : probe.ranked) surfaced.insert(chunk.anchor.anchor);

  CoverageReport report;
  // Counted after deduplication: declaring a, a, b gives 2.
  report.declared_total = declared.size();
  // The set algorithms need both ranges sorted by the same order, which the two sets provide.
  // Declared {a, b} against surfaced {b, c} gives exercised b, unexercised a and undeclared c.
  std::set_intersection(declared.begin(), declared.end(), surfaced.begin(), surfaced.end(),
                        std::back_inserter(report.exercised));
  std::set_difference(declared.begin(), declared.end(), surfaced.begin(), surfaced.end(),
                      std::back_inserter(report.unexercised));
  std::set_difference(surfaced.begin(), surfaced.end(), declared.begin(), declared.end(),
                      std::back_inserter(report.exercised_undeclared));
  if (report.declared_total == 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kHarnessLogTarget,
                "eval-coverage NOT MEASURED: no declared knowledge universe was supplied, so coverage has no basis "
                "and is reported as unmeasured, never as complete",
                {"exercised_undeclared", report.exercised_undeclared.size()});
  } else if (!report.unexercised.empty()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kHarnessLogTarget,
                "eval-coverage incomplete: declared knowledge items unexercised by the probe set",
                {"unexercised", report.unexercised.size()}, {"declared", report.declared_total});
  }
  return report;
}

void sort_unique_activations(std::vector<ArtifactActivation>& activations) {
  // std::unique drops only adjacent equals, so the sort must come first: y, x, y becomes x, y, y
  // and then x, y.
  std::sort(activations.begin(), activations.end());
  activations.erase(std::unique(activations.begin(), activations.end()), activations.end());
}

}  // namespace rudivir::distill::eval

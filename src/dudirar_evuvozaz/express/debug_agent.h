// The debug agent of one engine: a root cause and a suggested fix for a framework error,
// and a health check that compares every registered model with the live schema.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/express/express.h"

namespace rudivir::dudirar_evuvozaz {

struct Diagnosis {
  std::string root_cause;
  std::string details;
  std::string suggested_fix;
};

struct TableHealth {
  std::string name;
  bool exists = false;
  std::optional<std::int64_t> row_count;
  std::vector<std::string> issues;
};

struct HealthReport {
  bool connected = false;
  std::vector<TableHealth> tables;
  std::vector<std::string> issues;
};

// Never fails.
Diagnosis diagnose(const Vuzuvozu& engine, const VuzuvozuError& error);
// Turns every database failure into an issue; only the reservoir gate fails it.
std::expected<HealthReport, VuzuvozuError> health_check(Express& express);

}  // namespace rudivir::dudirar_evuvozaz

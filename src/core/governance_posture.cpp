/*
 * Resolves whether the governance posture is on, and warns when that answer comes from unusable
 * text or is bypassed on request. A query reads the atomic override first and turns to the
 * environment only when none is set, so setting or clearing it takes effect at the next query.
 * Text that is not UTF-8 or not a known word resolves to on, and one process-wide flag per case
 * limits its warning to the first. Opt-out warnings are keyed by site in a mutex-guarded set. All
 * of them leave through one function that logs and also writes to standard error.
 */
#include "core/governance_posture.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/internal/governance_posture_state.h"
#include "utf8/utf8.h"
#include "core/log.h"

namespace rudivir::core {

namespace {

// Three states share one atomic byte, so a reader sees a whole override; 255 leaves the decision
// to the environment.
constexpr std::uint8_t kUnset = 255;
constexpr std::uint8_t kForcedOff = 0;
constexpr std::uint8_t kForcedOn = 1;

std::atomic<std::uint8_t> g_override{kUnset};
// exchange(true) returns the old value, so of several threads racing to report, just the one that
// saw false writes the warning.
std::atomic<bool> g_warned_not_utf8{false};
std::atomic<bool> g_warned_unrecognised{false};

struct ReportedSites {
  std::mutex mutex;
  std::set<std::string, std::less<>> sites;
};
// Never deleted, so a warning raised during static destruction still finds a live mutex and set.
ReportedSites& reported_sites() {
  static ReportedSites* sites = new ReportedSites();  // lives for the process
  return *sites;
}

}  // namespace

void set_governance_required(bool required) noexcept {
  g_override.store(required ? kForcedOn : kForcedOff, std::memory_order_seq_cst);
}

void clear_governance_required_override() noexcept { g_override.store(kUnset, std::memory_order_seq_cst); }

void emit_governance_warning(std::string_view text, std::string_view variable) {
  RUDIVIR_LOG(LogLevel::Warn, "rudivir_core::governance_posture", "governance_posture.warning", {"message", text},
              {"env", variable});
  std::string line = "WARNING: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool parse_env_flag(std::string_view variable, std::string_view text) {
  // Copied because the letters are lowered in place. Blank text trims to nothing and counts as
  // off, without a warning.
  std::string v(utf8::trim_white_space(text));
  if (v.empty()) return false;
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  if (!g_warned_unrecognised.exchange(true)) {
    std::string posture(variable.starts_with("RUDIVIR_") ? variable.substr(8) : variable);
    for (char& c : posture)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    emit_governance_warning(
        fmt::format("{} is set to an unrecognized value ({}). Resolving the {} posture ON (fail-closed): a value "
                    "that cannot be interpreted must not silently disable a security control. Set it to one of "
                    "1/true/yes/on to enable deliberately, or 0/false/no/off (or unset it) to disable.",
                    variable, debug_str(v), posture),
        variable);
  }
  return true;
}

bool is_governance_required() {
  // An override returns before getenv, so it also hides malformed environment text and the warning
  // for it.
  switch (g_override.load(std::memory_order_seq_cst)) {
    case kForcedOff: return false;
    case kForcedOn: return true;
    default: break;
  }
  // getenv needs a terminated name and a string_view does not promise one, so a temporary string
  // supplies it.
  const char* raw = std::getenv(std::string(kGovernanceRequiredEnv).c_str());
  if (raw == nullptr) return false;
  std::string_view text(raw);
  if (!utf8::is_valid(text)) {
    if (!g_warned_not_utf8.exchange(true)) {
      emit_governance_warning(fmt::format(
          "{} is set to a value that is not valid UTF-8, so it cannot be interpreted. Resolving the "
          "governance_required posture ON (fail-closed): an unreadable value on a security control must not be "
          "treated as OFF. Set it to one of 1/true/yes/on to enable deliberately, or 0/false/no/off to disable.",
          kGovernanceRequiredEnv));
    }
    return true;
  }
  return parse_env_flag(kGovernanceRequiredEnv, text);
}

void warn_governance_opt_out(bool opted_out, std::string_view site) {
  // opted_out is tested first, so a caller that did not opt out causes no environment read.
  if (!opted_out || !is_governance_required()) return;
  bool first_report = true;
  try {
    ReportedSites& reported = reported_sites();
    std::lock_guard lock(reported.mutex);
    // second is true only when the site was not yet in the set. The lock ends with the try block,
    // before the warning is written.
    first_report = reported.sites.emplace(site).second;
  } catch (const std::exception&) {
    first_report = true;  // the set is unusable: report on every call rather than never
  }
  if (!first_report) return;
  emit_governance_warning(fmt::format(
      "RUDIVIR_GOVERNANCE_REQUIRED is ACTIVE and a caller EXPLICITLY opted out of it at {}. Egress from this "
      "object bypasses governance by request — this is a supported escape hatch, recorded so the bypass is "
      "auditable rather than silent. If this was not intended, remove the explicit opt-out at that call site; "
      "the posture then refuses the egress fail-closed. Reported once per site per process.",
      site));
}

// The override is left as it is; only the memory of past warnings is cleared.
void internal::reset_governance_warnings_for_test() noexcept {
  g_warned_not_utf8.store(false);
  g_warned_unrecognised.store(false);
  ReportedSites& reported = reported_sites();
  std::lock_guard lock(reported.mutex);
  reported.sites.clear();
}

}  // namespace rudivir::core

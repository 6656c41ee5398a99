/*
 * Decides whether an action may go ahead under a constraint envelope and keeps the running session
 * totals that decision depends on. Building an enforcer translates the blocked globs to regular
 * expressions and compiles them into one RE2 set, so a bad pattern fails there and not during a
 * check. The public check functions all go through evaluate, which first applies the rules that
 * need only the envelope and the context, then takes session_mutex_ for session time, cool-down
 * and cost. Cost and action time are recorded only once no rule has stopped the action. An
 * exception on the way becomes Held, never an approval.
 */
#include "trust_directory/enforcer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "trust_directory/signatures.h"

namespace rudivir::trust_directory {

// ---- globs ---------------------------------------------------------------------

std::expected<std::string, std::string> glob_to_regex(std::string_view p) {
  // One entry per open brace: the alternatives finished so far and the one being built.
  struct Group {
    std::vector<std::string> done;
    std::string current;
  };
  // Innermost open brace last. With "a{b,{c,d}}" the stack is two deep while "c" is read, and
  // empty again at the end.
  std::vector<Group> groups;
  std::string top;
  // Looked up anew for each append, because opening or closing a brace changes which string is
  // being built and may move the groups in memory.
  auto out = [&]() -> std::string& { return groups.empty() ? top : groups.back().current; };
  // Works byte by byte: QuoteMeta leaves bytes above 127 alone, so the bytes of a multi-byte UTF-8
  // character come out unchanged and next to each other.
  auto literal = [&](char c) {
    std::string one(1, c);
    out() += RE2::QuoteMeta(one);
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
        literal(p[++i]);
        break;
      // A run of stars collapses into one wildcard, so "**" and "*" translate alike. The s flag
      // lets the dot match a newline too.
      case '*':
        while (i + 1 < p.size() && p[i + 1] == '*') ++i;
        out() += "(?s:.*)";
        break;
      case '?':
        out() += "(?s:.)";
        break;
      // Copies a class up to its closing bracket: "[!a-c]" becomes "[^a-c]". The hyphen is copied
      // as it is, so ranges keep their meaning; a reversed range such as "[z-a]" passes here and
      // is refused by RE2 when the pattern is added.
      case '[': {
        std::size_t j = i + 1;
        bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
        if (negated) ++j;
        std::string cls = negated ? "[^" : "[";
        bool first = true;
        bool closed = false;
        for (; j < p.size(); ++j) {
          char d = p[j];
          // A "]" directly after the opening (or after the negation sign) is a member, not the
          // end: "[]a]" matches "]" or "a".
          if (d == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // These characters are plain members in a glob class but special to RE2. Escaping "["
          // also keeps text like "[:alpha:]" from being read as a named class.
          if (d == '\\' || d == '[' || d == ']' || d == '^') cls += '\\';
          cls += d;
        }
        if (!closed) return std::unexpected(std::string("unclosed character class; missing ']'"));
        cls += ']';
        out() += cls;
        // Leaves i on the closing bracket; the loop's own increment steps past it.
        i = j;
        break;
      }
      case '{':
        groups.emplace_back();
        break;
      case ',':
        // Outside braces a comma is an ordinary character; inside, it ends the current
        // alternative.
        if (groups.empty()) {
          literal(c);
        } else {
          auto& g = groups.back();
          // Empty alternatives are dropped, so "{a,,b}" gives "(?:a|b)". The clear that follows is
          // needed because a moved-from string has an unspecified value.
          if (!g.current.empty()) g.done.push_back(std::move(g.current));
          g.current.clear();
        }
        break;
      case '}': {
        if (groups.empty()) return std::unexpected(std::string("unopened alternate group; missing '{'"));
        // The group is taken off the stack before its text is appended, so that out() then names
        // the enclosing group, or top for an outermost brace.
        Group g = std::move(groups.back());
        groups.pop_back();
        if (!g.current.empty()) g.done.push_back(std::move(g.current));
        // The non-capturing group keeps "|" from reaching beyond the braces. "{}" yields "(?:)",
        // which matches the empty text.
        std::string alt = "(?:";
        for (std::size_t k = 0; k < g.done.size(); ++k) {
          if (k) alt += '|';
          alt += g.done[k];
        }
        alt += ')';
        out() += alt;
        break;
      }
      default:
        literal(c);
    }
  }
  if (!groups.empty()) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return top;
}

// The literal text every match of a glob starts and ends with: the characters before
// its first and after its last character of the glob syntax. Most paths lack them for
// every glob of a set, and are then refused without running the matcher.
struct LiteralEnds {
  std::string prefix;
  std::string suffix;

  explicit LiteralEnds(std::string_view glob) {
    constexpr std::string_view syntax = "*?[]{},\\";
    const std::size_t first = glob.find_first_of(syntax);
    if (first == std::string_view::npos) {
      prefix = glob;  // all literal: the suffix adds nothing
      return;
    }
    prefix = glob.substr(0, first);
    suffix = glob.substr(glob.find_last_of(syntax) + 1);
  }
  // A necessary condition only: an all-literal "/a" also admits "/ab", which the anchored matcher
  // then refuses.
  bool admits(std::string_view path) const { return path.starts_with(prefix) && path.ends_with(suffix); }
};

// The compiled matcher and its pre-filter. options must stay declared before set, since members
// are initialised in declaration order and set is built from it. empty records that no pattern was
// added, in which case set is never compiled and must not be asked to match.
struct GlobSet::Impl {
  RE2::Options options;
  RE2::Set set;
  std::vector<LiteralEnds> ends;
  bool empty = true;
  // Anchoring at both ends makes a glob describe the whole path: "key" does not match "/a/key",
  // while "*key" does.
  Impl() : options(make_options()), set(options, RE2::ANCHOR_BOTH) {}
  static RE2::Options make_options() {
    RE2::Options o;
    // Pattern errors are returned to the caller, so RE2 need not log them as well.
    o.set_log_errors(false);
    o.set_dot_nl(true);
    return o;
  }
};

// These are defined here because unique_ptr needs the complete Impl to destroy it. A moved-from
// GlobSet has a null impl_ and must not be matched against.
GlobSet::GlobSet() : impl_(std::make_unique<Impl>()) {}
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

// Stops at the first pattern that glob_to_regex or RE2 refuses and names it in the error, so no
// partly filled set is returned. An empty list succeeds and gives a set that matches nothing.
std::expected<GlobSet, TrustDirError> GlobSet::compile(const TextList& patterns) {
  GlobSet globs;
  auto violation = [](std::string text) {
    return TrustDirError::of(TrustDirError::Kind::ConstraintViolation, std::move(text));
  };
  for (const auto& pattern : patterns) {
    auto regex = glob_to_regex(pattern);
    if (!regex) return std::unexpected(violation("invalid glob pattern '" + pattern + "': " + regex.error()));
    std::string error;
    if (globs.impl_->set.Add(*regex, &error) < 0) {
      return std::unexpected(violation("invalid glob pattern '" + pattern + "': " + error));
    }
    // Kept from the glob itself, not from the regex, whose quoting would spoil a plain text
    // comparison.
    globs.impl_->ends.emplace_back(pattern);
    globs.impl_->empty = false;
  }
  if (!globs.impl_->empty && !globs.impl_->set.Compile()) {
    return std::unexpected(violation("failed to compile glob set: the matcher exceeded its memory budget"));
  }
  return globs;
}

bool GlobSet::matches(std::string_view path) const {
  if (impl_->empty) return false;
  const auto& ends = impl_->ends;
  // One glob with fitting ends is enough to run the matcher, which then tests all patterns at
  // once.
  if (std::none_of(ends.begin(), ends.end(), [path](const LiteralEnds& e) { return e.admits(path); })) return false;
  return impl_->set.Match(path, nullptr);
}

// ---- paths ---------------------------------------------------------------------

std::string normalize_path(std::string_view path) {
  // Remembered apart from the components, because the leading slash yields only an empty part,
  // which the loop skips.
  const bool rooted = !path.empty() && path.front() == '/';
  // Views into path; they are copied into out before returning.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // "/" stays "/", while "." and "" both become the empty text.
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

// Walks the components without allocating. Empty parts give away doubled and trailing slashes:
// "/a//b" and "a/" are not normalised, "/" and "" are.
bool is_normalised_path(std::string_view path) {
  std::string_view rest = !path.empty() && path.front() == '/' ? path.substr(1) : path;
  if (rest.empty()) return true;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

namespace {

// Whether `entry` (normalised) is the path or one of its ancestors, by components.
bool covers(const std::string& entry_raw, std::string_view path) {
  // Expects path to be normalised already. Compares whole components: "/data" covers "/data" and
  // "/data/x" but not "/database".
  const std::string entry = normalize_path(entry_raw);
  // An entry such as "" or "." normalises to nothing and would otherwise be a prefix of every
  // path.
  if (entry.empty()) return false;
  if (!path.starts_with(entry)) return false;
  if (path.size() == entry.size()) return true;
  // Only the root entry "/" still ends in a slash. The index is in range because path is longer
  // than entry here.
  return entry.back() == '/' || path[entry.size()] == '/';
}

// False for an empty list, so an allowlist that is present but empty refuses every path, unlike an
// absent one.
bool any_covers(const TextList& entries, std::string_view path) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return covers(e, path); });
}

bool contains(const TextList& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

VerdictDetail verdict(Verdict v, std::string reason) { return {v, std::move(reason)}; }

VerdictDetail panic_verdict() { return verdict(Verdict::Held, "internal enforcer panic -- failing to human review"); }

std::int64_t whole_seconds_between(core::Timestamp from, core::Timestamp to) {
  const std::int64_t nanos = (to.secs - from.secs) * 1'000'000'000 +
                            (static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos));
  // Both 59.9 s and 59.0 s count as 59, and half a second backwards counts as 0 rather than -1.
  return nanos / 1'000'000'000;  // truncates toward zero
}

}  // namespace

// ---- enforcer ------------------------------------------------------------------

std::expected<std::shared_ptr<StrictEnforcer>, TrustDirError> StrictEnforcer::build(ConstraintEnvelope envelope) {
  // Must run before the envelope is moved from; the GlobSet keeps nothing that points into it.
  auto globs = GlobSet::compile(envelope.data_access.blocked_patterns);
  if (!globs) return std::unexpected(std::move(globs.error()));
  return std::make_shared<StrictEnforcer>(std::move(envelope), std::move(*globs));
}

std::expected<std::shared_ptr<StrictEnforcer>, TrustDirError> StrictEnforcer::build_signed(
    ConstraintEnvelope envelope, const crypto::Ed25519PublicKey& authority, std::string_view signature_text) {
  // Checked before the envelope is moved into build, so a failed signature yields no enforcer.
  if (auto ok = verify_envelope_signature(envelope, authority, signature_text); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return build(std::move(envelope));
}

// The action sets are filled from envelope_, not from the parameter, which has been moved from by
// then; their views must point at strings the enforcer owns. An allowed list that is present but
// empty gives an empty set and blocks every action.
StrictEnforcer::StrictEnforcer(ConstraintEnvelope envelope, GlobSet patterns)
    : envelope_(std::move(envelope)), patterns_(std::move(patterns)) {
  const auto& operational = envelope_.operational;
  blocked_actions_.insert(operational.blocked_actions.begin(), operational.blocked_actions.end());
  if (operational.allowed_actions) {
    allowed_actions_.emplace(operational.allowed_actions->begin(), operational.allowed_actions->end());
  }
}

VerdictDetail StrictEnforcer::check(std::string_view action, const EnforcementContext& context) {
  try {
    // With wait true evaluate always returns a value, so it can be dereferenced directly.
    return *evaluate(action, context, nullptr, true, true);
  } catch (...) {
    return panic_verdict();
  }
}

Verdict StrictEnforcer::check_verdict(std::string_view action, const EnforcementContext& context) {
  try {
    return evaluate(action, context, nullptr, true, false)->verdict;
  } catch (...) {
    return Verdict::Held;
  }
}

// Uses the given time for hours, session length and cool-down alike; when it starts the session,
// that time becomes the session start.
VerdictDetail StrictEnforcer::check_at(std::string_view action, const EnforcementContext& context,
                                       core::Timestamp now) {
  try {
    return *evaluate(action, context, &now, true, true);
  } catch (...) {
    return panic_verdict();
  }
}

// None means the lock was not obtained; an exception still gives Held, so the two cannot be
// confused.
std::optional<VerdictDetail> StrictEnforcer::try_check(std::string_view action, const EnforcementContext& context) {
  try {
    return evaluate(action, context, nullptr, false, true);
  } catch (...) {
    return panic_verdict();
  }
}

std::optional<Verdict> StrictEnforcer::try_check_verdict(std::string_view action, const EnforcementContext& context) {
  try {
    auto done = evaluate(action, context, nullptr, false, false);
    if (!done) return std::nullopt;
    return done->verdict;
  } catch (...) {
    return Verdict::Held;
  }
}

// The order of checks settles which verdict wins when several rules apply: blocked lists come
// before allowlists, and the rules without session state come before the lock, so an action they
// block changes no session data.
std::optional<VerdictDetail> StrictEnforcer::evaluate(std::string_view action, const EnforcementContext& ctx,
                                                      const core::Timestamp* fixed_now, bool wait, bool reasons) {
  const auto& e = envelope_;
  // The reason is written only for callers that read it.
  auto decide = [reasons](Verdict v, auto&& reason) -> VerdictDetail {
    if (!reasons) return VerdictDetail{v, {}};
    return verdict(v, reason());
  };
  // The clock is read once, and only by the checks that need it.
  std::optional<core::Timestamp> read_now;
  auto now = [&]() -> core::Timestamp {
    if (fixed_now) return *fixed_now;
    if (!read_now) read_now = core::Timestamp::now();
    return *read_now;
  };
  if (blocked_actions_.contains(action)) {
    return decide(Verdict::Blocked, [&] { return "action '" + std::string(action) + "' is in the blocked list"; });
  }
  if (allowed_actions_ && !allowed_actions_->contains(action)) {
    return decide(Verdict::Blocked, [&] { return "action '" + std::string(action) + "' is not in the allowed list"; });
  }
  if (ctx.channel) {
    if (contains(e.communication.blocked_channels, *ctx.channel)) {
      return decide(Verdict::Blocked, [&] { return "channel '" + *ctx.channel + "' is blocked"; });
    }
    if (e.communication.allowed_channels && !contains(*e.communication.allowed_channels, *ctx.channel)) {
      return decide(Verdict::Blocked, [&] { return "channel '" + *ctx.channel + "' is not in the allowed list"; });
    }
  }
  // Blocked paths and patterns are tried before the allowlists, so an allowed directory cannot
  // reopen a blocked part of itself.
  if (ctx.resource_path) {
    // Most paths arrive normalised already; only the others are rewritten.
    std::string normalised;
    // May later point into normalised, which is therefore declared outside the inner block.
    std::string_view path = *ctx.resource_path;
    if (!is_normalised_path(path)) {
      normalised = normalize_path(path);
      path = normalised;
    }
    auto about_path = [&](std::string_view what) { return "path '" + std::string(path) + "' " + std::string(what); };
    if (any_covers(e.data_access.blocked_paths, path)) {
      return decide(Verdict::Blocked, [&] { return about_path("is blocked"); });
    }
    if (patterns_.matches(path)) return decide(Verdict::Blocked, [&] { return about_path("matches a blocked pattern"); });
    if (e.data_access.read_paths && !any_covers(*e.data_access.read_paths, path)) {
      return decide(Verdict::Blocked, [&] { return about_path("is not in the read allowlist"); });
    }
    // These actions must pass the write allowlist in addition to the read allowlist above.
    const bool writing = action == "write" || action == "delete" || action == "create";
    if (writing && e.data_access.write_paths && !any_covers(*e.data_access.write_paths, path)) {
      return decide(Verdict::Blocked, [&] { return about_path("is not in the write allowlist"); });
    }
  }
  // Only noted here and returned at the very end, so that a later Blocked or Held takes precedence
  // and the action is still recorded.
  const bool review = ctx.channel.has_value() && e.communication.requires_review;
  if (e.temporal.allowed_hours) {
    // The hour of the day in UTC. The second modulo handles times before 1970: -3600 s gives
    // 82800, hour 23.
    const auto hour = static_cast<int>(((now().secs % 86400) + 86400) % 86400 / 3600);
    bool admitted = false;
    for (const HourWindow& w : *e.temporal.allowed_hours) {
      // The start is included, the end is not: 9 to 17 admits 16 but not 17. A window with start
      // after end runs past midnight, so 22 to 6 admits 23 and 5. Equal ends admit nothing.
      if (w.start <= w.end ? (w.start <= hour && hour < w.end) : (hour >= w.start || hour < w.end)) {
        admitted = true;
        break;
      }
    }
    if (!admitted) return decide(Verdict::Blocked, [] { return std::string("Action attempted outside allowed hours"); });
  }
  // A missing, zero, negative or NaN estimate counts as 0, so it can never lower the session
  // total.
  const double cost = ctx.estimated_cost && *ctx.estimated_cost > 0 ? *ctx.estimated_cost : 0.0;
  // One hold of the session lock from the session checks to the record, so concurrent
  // checks can neither overrun the budget nor both pass a cool-down.
  std::unique_lock lock(session_mutex_, std::defer_lock);
  // try_lock may fail even when the mutex is free, as the standard permits, so none is no proof of
  // another check running.
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  // The first check to get this far starts the session, even if a rule below then stops it.
  if (!session_start_) session_start_ = now();
  if (e.temporal.max_session_hours) {
    const double elapsed = static_cast<double>(whole_seconds_between(*session_start_, now())) / 3600.0;
    if (elapsed > *e.temporal.max_session_hours) {
      return decide(Verdict::Held, [&] {
        return fmt::format("Session time limit exceeded ({:.1f}h elapsed, {:.1f}h limit) -- requires human review",
                           elapsed, *e.temporal.max_session_hours);
      });
    }
  }
  // Minutes are compared as fractions: with a cool-down of 5, 299 s (4.98 min) is flagged and 300
  // s passes. Returning before the record below means a flagged attempt does not restart the
  // cool-down.
  if (e.temporal.cooldown_minutes) {
    auto last = last_action_at_.find(action);
    if (last != last_action_at_.end()) {
      const double minutes = static_cast<double>(whole_seconds_between(last->second, now())) / 60.0;
      if (minutes >= 0 && minutes < static_cast<double>(*e.temporal.cooldown_minutes)) {
        return decide(Verdict::Flagged, [&] {
          return fmt::format("Action '{}' attempted within cooldown period ({:.1f}min elapsed, {}min required)",
                             action, minutes, *e.temporal.cooldown_minutes);
        });
      }
    }
  }
  // An action without cost still passes when the budget is used up.
  if (cost > 0) {
    if (e.financial.max_cost_per_action && cost > *e.financial.max_cost_per_action) {
      return decide(Verdict::Held, [&] {
        return fmt::format("Estimated cost ({:.2f}) exceeds per-action limit ({:.2f}) -- requires human review", cost,
                           *e.financial.max_cost_per_action);
      });
    }
    // Reaching the limit exactly is allowed: with 90 spent and a limit of 100, a cost of 10 passes
    // and 10.5 is blocked without being added.
    if (e.financial.max_cost_per_session && session_cost_ + cost > *e.financial.max_cost_per_session) {
      return decide(Verdict::Blocked, [&] {
        return fmt::format("Session cost budget exhausted (current: {:.2f}, action: {:.2f}, limit: {:.2f})",
                           session_cost_, cost, *e.financial.max_cost_per_session);
      });
    }
  }
  session_cost_ += cost;
  // The last time of each action is read by the cool-down alone; the envelope never
  // changes, so without one it is not kept.
  if (e.temporal.cooldown_minutes) {
    // The map's transparent comparison finds a string_view directly, so a string is built only for
    // an action's first entry.
    if (auto last = last_action_at_.find(action); last != last_action_at_.end()) {
      last->second = now();
    } else {
      last_action_at_.emplace(std::string(action), now());
    }
  }
  if (review) return decide(Verdict::Flagged, [] { return std::string("communication requires human review"); });
  return VerdictDetail{};
}

double StrictEnforcer::session_cost() const {
  std::lock_guard lock(session_mutex_);
  return session_cost_;
}

std::optional<core::Timestamp> StrictEnforcer::session_start() const {
  std::lock_guard lock(session_mutex_);
  return session_start_;
}

// The next check that reaches the session rules starts a new session with a full budget and no
// cool-downs; the envelope and its compiled patterns stay.
void StrictEnforcer::reset_session() {
  std::lock_guard lock(session_mutex_);
  session_start_.reset();
  session_cost_ = 0;
  last_action_at_.clear();
}

}  // namespace rudivir::trust_directory

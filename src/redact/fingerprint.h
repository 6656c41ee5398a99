// Log-safe fingerprints: a short, non-reversible digest of a byte string, and
// the log form of an untrusted text value (shown as it is when short and
// harmless, as "<unsafe:len=N+fp=xxxxxxxx>" otherwise).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace rudivir::redact {

// Values longer than this are always fingerprinted.
inline constexpr std::size_t kMaxShownValueBytes = 256;

// 8 lower-case hex digits of BLAKE2b with a 4-byte digest; "00000000" for the
// empty input.
std::string short_log_fingerprint(std::string_view bytes);

// True when `value` may appear in a log as it is: at most 256 bytes, valid
// UTF-8, and free of C0/C1 controls, DEL, bidirectional embedding, override and
// isolate controls and line or paragraph separators.
bool shown_unchanged_in_log(std::string_view value) noexcept;

// Appends the log form of `value` to `sink`.
void fingerprint_for_log(std::string_view value, std::string& sink);
// The log form of `value`.
std::string fingerprint_for_log(std::string_view value);

// Wrapper that callers put around untrusted text when it becomes a log field:
// fmt::format("{}", UntrustedText{value}) writes its log form.
struct UntrustedText {
  std::string_view value;
};

}  // namespace rudivir::redact

template <>
struct fmt::formatter<rudivir::redact::UntrustedText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const rudivir::redact::UntrustedText& text, FormatContext& ctx) const {
    if (rudivir::redact::shown_unchanged_in_log(text.value)) {
      return fmt::format_to(ctx.out(), "{}", text.value);
    }
    return fmt::format_to(ctx.out(), "<unsafe:len={}+fp={}>", text.value.size(),
                          rudivir::redact::short_log_fingerprint(text.value));
  }
};

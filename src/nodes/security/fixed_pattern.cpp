/*
 * Compiles one regular expression with PCRE2 and runs it over text, reporting matches as byte
 * ranges or as a plain yes or no. The constructor builds the compiled code and a match context
 * that carries the limit; find_all and contains only read these two and create their own match
 * data on each call. Finding no match is a normal result, while the other negative PCRE2 codes
 * become an execution error.
 */
#include "nodes/security/fixed_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <new>
#include <string>

namespace rudivir::nodes::security {

namespace {
// The patterns backtrack little; the limit only bounds what a pathological text costs.
constexpr std::uint32_t kMatchLimit = 1'000'000;
}  // namespace

struct FixedPattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

FixedPattern::FixedPattern(const char* pattern) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
  impl_->context = pcre2_match_context_create(nullptr);
  if (impl_->code == nullptr || impl_->context == nullptr) std::abort();
  pcre2_set_match_limit(impl_->context, kMatchLimit);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from object
// holds no Impl and may only be assigned to or destroyed.
FixedPattern::~FixedPattern() = default;
FixedPattern::FixedPattern(FixedPattern&&) noexcept = default;
FixedPattern& FixedPattern::operator=(FixedPattern&&) noexcept = default;

std::expected<std::vector<std::pair<std::size_t, std::size_t>>, core::NodeError> FixedPattern::find_all(
    std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t at = 0;
  std::uint32_t options = 0;
  while (at <= text.size()) {
    // Passing the whole text with a start offset, not a substring, lets \b and lookbehind see the
    // characters before `at`.
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, options,
                               data.get(), impl_->context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::unexpected(core::NodeError::execution_failed("pattern matching failed"));
    options = PCRE2_NO_UTF_CHECK;  // the first call checked the text
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    matches.emplace_back(ovector[0], ovector[1]);
    // An empty match must step over one whole character, because the UTF check is off by now and
    // PCRE2 needs the offset at a character start. With the bytes C3 A9 at offset 0, `at` becomes
    // 1, meets a continuation byte and moves on to 2.
    if (ovector[1] == ovector[0]) {
      // None of the patterns matches empty text, but never loop on one.
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    } else {
      at = ovector[1];
    }
  }
  return matches;
}

std::expected<bool, core::NodeError> FixedPattern::contains(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  // The options stay 0, so each call has PCRE2 check the text as UTF-8 before matching.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return std::unexpected(core::NodeError::execution_failed("pattern matching failed"));
  return true;
}

}  // namespace rudivir::nodes::security

#include "loamstead-pty-core/internal/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pcre2.h>

namespace lm::pty_core::internal {
namespace {

pcre2_match_context* shared_match_context() {
  // Read-only after creation, so all threads may share it.
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) std::abort();
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return context;
}

// Per-thread match data sized for the largest group count used here.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(kMaxGroups + 1, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  thread_local ThreadMatchData holder;
  return holder.data;
}

} // namespace

Pattern::Pattern(std::string_view source) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  // "." must stop at a line feed only, whatever default the library was built with.
  if (cc != nullptr) pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    (void)std::fprintf(stderr, "redaction pattern does not compile at %zu: %s: %.*s\n",
                       static_cast<std::size_t>(offset), reinterpret_cast<const char*>(message),
                       static_cast<int>(source.size()), source.data());
    std::abort();
  }
  // Without JIT (unsupported platform) the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() {
  pcre2_code_free(code_);
}

FindResult Pattern::find(std::string_view subject, std::size_t start, MatchSpans& out) const {
  pcre2_match_data* md = thread_match_data();
  if (md == nullptr) return FindResult::kError;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       PCRE2_NO_UTF_CHECK, md, shared_match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return FindResult::kNone;
  if (rc < 0) return FindResult::kError;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // Only the first rc pairs are written by this match (JIT leaves the rest as they were); rc 0
  // means every pair of a too-small vector was used.
  std::size_t pairs = rc == 0 ? pcre2_get_ovector_count(md) : static_cast<std::size_t>(rc);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = Span{};
    if (i < pairs && ov[2 * i] != PCRE2_UNSET) {
      out[i] =
          Span{static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]), true};
    }
  }
  return FindResult::kFound;
}

} // namespace lm::pty_core::internal

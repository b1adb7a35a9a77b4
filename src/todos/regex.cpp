/*
 * Compiles fixed patterns once and matches them with PCRE2, giving each thread its own reusable
 * match data so that threads can share a compiled pattern.
 */
#include "todos/regex.hpp"

#include <memory>

#include "base/fatal.hpp"

namespace vorn {

Pcre::Pcre(const char* pattern) {
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &errcode,
                          &erroff, nullptr);
    if (!code_) fatal("a fixed pattern failed to compile");
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pcre::~Pcre() { pcre2_code_free(code_); }

pcre2_match_data* thread_match_data() {
    struct Holder {
        // Eight pairs hold the whole match and groups 1 to 7. The next match on this thread
        // overwrites them.
        pcre2_match_data* md = pcre2_match_data_create(8, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    thread_local Holder h;
    return h.md;
}

int pcre_match(const Pcre& re, std::string_view subject, std::size_t offset, bool checked) {
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const uint32_t opts = checked ? PCRE2_NO_UTF_CHECK : 0;
    // pcre2_jit_match leaves out the argument and UTF checks of pcre2_match, so unchecked subjects
    // take the slower call.
    if (re.jit() && checked)
        return pcre2_jit_match(re.code(), s, subject.size(), offset, opts, thread_match_data(), nullptr);
    return pcre2_match(re.code(), s, subject.size(), offset, opts, thread_match_data(), nullptr);
}

}  // namespace vorn

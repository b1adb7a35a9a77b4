#pragma once
// A PCRE2 pattern compiled once (UTF + UCP, JIT when available) and shared by all threads.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <string_view>

namespace vorn {

class Pcre {
public:
    explicit Pcre(const char* pattern);
    ~Pcre();
    Pcre(const Pcre&) = delete;
    Pcre& operator=(const Pcre&) = delete;
    pcre2_code* code() const { return code_; }
    bool jit() const { return jit_; }

private:
    pcre2_code* code_ = nullptr;
    bool jit_ = false;
};

// Per-thread match data large enough for every pattern of ours.
pcre2_match_data* thread_match_data();

// Runs the pattern on subject from offset; returns the number of pairs set or a negative
// PCRE2 code. `checked` skips the UTF check for subjects already known to be valid UTF-8.
int pcre_match(const Pcre& re, std::string_view subject, std::size_t offset, bool checked = false);

}  // namespace vorn

#pragma once
// Pieces shared by the clients that run a forge program.
#include <optional>
#include <string>
#include <vector>

#include "git_ops/forge/mod.hpp"
#include "platform/process.hpp"

namespace vorn::forge_detail {

struct Run {
    int exit_code = -1;  // -1 when a signal ended the program
    std::string out;     // decoded leniently
    std::string err;
    bool timed_out = false;
};

// Runs the program; the error is the ProcessError for the caller to word.
Result<Run, ProcessError> run_program(const std::string& program, std::vector<std::string> args,
                                      const std::filesystem::path& cwd, std::optional<std::string> input,
                                      std::chrono::milliseconds limit);

inline bool contains(const std::string& hay, std::string_view needle) {
    return hay.find(needle) != std::string::npos;
}

// A full forge address is passed to the programs as an argument: it must not read as an option.
inline bool is_web_address(const std::string& url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

std::optional<Json> parse_json(const std::string& text, std::string* error = nullptr);

}  // namespace vorn::forge_detail

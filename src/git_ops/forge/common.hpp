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

// The tools' texts are matched without regard to letter case: gh writes "Could not resolve"
// where older versions wrote it in lower case, servers answer "Not Found" or "not found".
bool contains(std::string_view hay, std::string_view needle);

// A program's error output that reports a refused login: a word of "auth" ("authentication",
// "unauthorized") or an HTTP 401 status, which gh writes as "HTTP 401: Bad credentials".
bool says_unauthenticated(std::string_view err);

// A full forge address is passed to the programs as an argument: it must not read as an option.
inline bool is_web_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::optional<Json> parse_json(const std::string& text, std::string* error = nullptr);
// A program's list output: a JSON array, else GitCommandFailed "Failed to parse {what} output: {why}".
AppResult<Json> parse_json_list(const std::string& text, const std::string& what);

// The member, or none (also when `obj` is not an object).
const Json* member(const Json& obj, const char* key);

// A string field of a list entry: a member, or a member of a member ("author", "login").
struct Field {
    const char* key;
    const char* inner = nullptr;
};
std::optional<std::string> json_str_at(const Json& entry, Field field);

// Where one forge keeps the fields of a pull request in its list output.
struct PrSummaryFields {
    const char* number;
    const char* title;
    const char* url;
    Field head;
    Field author;
    const char* created;
    const char* updated;
    std::vector<ForgeLabel> (*labels)(const Json*);
};
// None when the number, title, address or head branch is missing.
std::optional<PrSummary> read_pr_summary(const Json& entry, const PrSummaryFields& fields);

// Where one forge keeps the fields of an issue in its list output.
struct IssueSummaryFields {
    const char* number;
    const char* title;
    const char* state;
    const char* url;
    Field author;
    const char* created;
    const char* updated;
    std::vector<ForgeLabel> (*labels)(const Json*);
    std::vector<std::string> (*assignees)(const Json&);
};
// None when any of those fields but the labels and assignees is missing. The state is the
// forge's own word; the state reason and comment count are left to the caller.
std::optional<IssueSummary> read_issue_summary(const Json& entry, const IssueSummaryFields& fields);

}  // namespace vorn::forge_detail

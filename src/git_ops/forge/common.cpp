/*
 * Runs a forge program and reads its JSON output into the summary types its callers share. Text
 * goes from run_program through parse_json or parse_json_list to read_pr_summary and
 * read_issue_summary, which find members by the names in a field table. No state is kept between
 * calls: an absent member gives a null pointer, and an entry that lacks a required field gives an
 * empty optional, so a caller can skip one entry and keep the rest.
 */
#include "git_ops/forge/common.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/pty.hpp"
#include "base/json_text.hpp"

namespace vorn::forge_detail {

Result<Run, ProcessError> run_program(const std::string& program, std::vector<std::string> args,
                                      const std::filesystem::path& cwd, std::optional<std::string> input,
                                      std::chrono::milliseconds limit) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.input = std::move(input);
    spec.time_limit = limit;
    // A forge program and what it starts (a credential helper, git) end with this program.
    spec.tree_guard = platform::guard_path();
    auto r = run_process(spec);
    if (!r.ok()) return Err{r.error()};
    Run run;
    run.exit_code = r->exit_code.value_or(-1);
    run.timed_out = r->timed_out;
    run.out = utf8_lossy(r->out);
    run.err = utf8_lossy(r->err);
    return run;
}

bool contains(std::string_view hay, std::string_view needle) {
    // Only ASCII capitals are folded: 'H' (72) becomes 'h' (104). The bytes of a multi-byte UTF-8
    // character stay as they are and must match exactly.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return fold(a) == fold(b); }) != hay.end();
}

bool says_unauthenticated(std::string_view err) { return contains(err, "auth") || contains(err, "HTTP 401"); }

std::optional<Json> parse_json(const std::string& text, std::string* error) {
    auto v = parse_json_checked<Json>(text);
    if (v.ok()) return std::move(v).value();
    if (error) *error = std::move(v).error();
    return std::nullopt;
}

AppResult<Json> parse_json_list(const std::string& text, const std::string& what) {
    std::string why;
    auto doc = parse_json(text, &why);
    // parse_json fills `why` only when parsing fails, so a valid document that is no array, such
    // as an error object, gets its own wording on the next line.
    if (doc && doc->is_array()) return std::move(*doc);
    if (doc) why = "expected an array";
    return Err{err::GitCommandFailed("Failed to parse " + what + " output: " + why)};
}

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Field {"headRefName"} leaves `inner` null and reads the entry itself; {"user", "login"} first
// finds "user" and then reads "login" inside it.
std::optional<std::string> json_str_at(const Json& entry, Field field) {
    if (!field.inner) return json_str(entry, field.key);
    const Json* outer = member(entry, field.key);
    return outer ? json_str(*outer, field.inner) : std::nullopt;
}

std::optional<PrSummary> read_pr_summary(const Json& entry, const PrSummaryFields& fields) {
    auto number = json_u32(entry, fields.number);
    auto title = json_str(entry, fields.title);
    auto url = json_str(entry, fields.url);
    auto head = json_str_at(entry, fields.head);
    // The required fields are tested together before the first dereference below. The author and
    // the two dates stay optional, so an entry without them is still listed.
    if (!number || !title || !url || !head) return std::nullopt;
    PrSummary p;
    p.number = *number;
    p.title = std::move(*title);
    p.url = std::move(*url);
    p.head_branch = std::move(*head);
    p.author = json_str_at(entry, fields.author);
    p.created_at = json_str(entry, fields.created);
    p.updated_at = json_str(entry, fields.updated);
    p.labels = fields.labels(member(entry, "labels"));
    return p;
}

std::optional<IssueSummary> read_issue_summary(const Json& entry, const IssueSummaryFields& fields) {
    auto author = json_str_at(entry, fields.author);
    auto number = json_u32(entry, fields.number);
    auto title = json_str(entry, fields.title);
    auto state = json_str(entry, fields.state);
    auto url = json_str(entry, fields.url);
    auto created = json_str(entry, fields.created);
    auto updated = json_str(entry, fields.updated);
    if (!author || !number || !title || !state || !url || !created || !updated) return std::nullopt;
    IssueSummary i;
    i.number = *number;
    i.title = std::move(*title);
    i.state = std::move(*state);
    i.url = std::move(*url);
    i.author = std::move(*author);
    // The assignees reader takes a reference and so runs only when the member exists; the labels
    // reader takes a pointer and is called even with null.
    if (const Json* a = member(entry, "assignees")) i.assignees = fields.assignees(*a);
    i.labels = fields.labels(member(entry, "labels"));
    i.created_at = std::move(*created);
    i.updated_at = std::move(*updated);
    return i;
}

}  // namespace vorn::forge_detail

/*
 * Converts agent records to and from JSON, and times to and from RFC 3339 text. Text input is
 * first parsed into a document that remembers positions, then its value goes through the same
 * Reader that serves already parsed values, which have none. The Reader takes keys in whatever
 * order they come, fills a default record and checks for required fields last. Writing draws on
 * the same name tables and time format that reading accepts, so both directions must change
 * together.
 */
#include "agent/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "agent/kind_traits.hpp"
#include "base/text.hpp"
#include "base/args.hpp"
#include "base/json_text.hpp"

namespace vorn {

namespace {
using args_detail::invalid_type;
using args_detail::invalid_value;
namespace chr = std::chrono;

// Indexed by the numeric value of GitStatus in both directions, so the order must follow the enum:
// Merged is 3 and has to stay the fourth entry.
constexpr std::array<const char*, 8> kGitStatusNames{"None",       "Committed", "Merging",  "Merged",
                                                     "Conflicted", "PrCreated", "PrClosed", "Unknown"};
// Indexed by AgentState::Type. Reader::state compares against the same words as literals, so
// renaming a state means changing both places.
constexpr std::array<const char*, 3> kStateNames{"Init", "Idle", "Error"};
// Serves refused_repeat only; Reader::info has its own chain of key comparisons. A field added
// there but not here would be read, yet its repetition would go unrefused.
constexpr std::array<std::string_view, 16> kFields{"id",
                                                   "name",
                                                   "state",
                                                   "agent_type",
                                                   "workspace_path",
                                                   "worktree_path",
                                                   "started_at",
                                                   "files_changed",
                                                   "source_branch",
                                                   "worktree_branch",
                                                   "git_status",
                                                   "commit_hash",
                                                   "pr_url",
                                                   "pre_merge_hash",
                                                   "merge_timestamp",
                                                   "post_merge_worktree_hash"};

template <class Names>
std::string one_of(const Names& names) {
    std::string out;
    for (const auto& name : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
    return "one of " + out;
}

std::vector<std::string_view> kind_names() {
    std::vector<std::string_view> out;
    for (const KindTraits& k : agent_kinds()) out.push_back(k.name);
    return out;
}

std::string unknown_variant(std::string_view text, std::string_view expected) {
    return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, which puts the leap day at the very end, where it shifts no
    // later month.
    y -= m <= 2;
    // Division truncates toward zero, hence the 399: year -1 gives -400 / 400 = -1, not 0. That
    // keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Five months from March span 153 days, so (153 * n + 2) / 5 is the number of days before
    // month n: 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day zero from 1 March of year 0 to
    // 1970-01-01. For 2024-03-01, era is 5, yoe 24 and doe 8766, giving 730485 + 8766 - 719468 =
    // 19783.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400, a year of the next
    // era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which the next step
    // moves into the following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs m from 1 to 12, since m - 1 is the index into the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Locates where a reader stopped for a place of the record ("" the record, "state", a field
// such as "id", or "state.type"); nothing when reading a value that was not parsed from text.
struct Positions {
    const PositionedJson* doc = nullptr;
    std::string suffix(std::string_view where) const {
        const PositionedJson::End* e = locate(where);
        return e ? fmt::format(" at line {} column {}", e->line, e->column) : std::string{};
    }

private:
    const PositionedJson::End* locate(std::string_view where) const {
        using Kind = PositionedJson::Kind;
        // An error about the whole record, such as a missing field, points at the end of its
        // object, or at the end of the text when the top level is not an object.
        if (where.empty()) {
            const auto* e = doc->find("");
            return e && e->kind == Kind::Object ? e : &doc->text_end;
        }
        std::string path = "/" + std::string(where);
        std::replace(path.begin(), path.end(), '.', '/');
        const auto* e = doc->find(path);
        if (!e) return nullptr;
        // Of the containers only state reports a place, needed when its type or message is
        // missing. An array or object in a plain field yields nothing, and the message then gets
        // no suffix.
        if (e->kind == Kind::Scalar || (where == "state" && e->kind == Kind::Object)) return e;
        return nullptr;
    }
};

struct Reader {
    // Null when reading an already parsed value; fail then leaves the message as it is.
    const Positions* pos = nullptr;
    Err<std::string> fail(std::string msg, std::string_view where) const {
        if (pos) msg += pos->suffix(where);
        return Err<std::string>{std::move(msg)};
    }

    Result<std::string, std::string> text(const Json& v, std::string_view where) const {
        if (!v.is_string()) return fail(invalid_type(v, "a string"), where);
        return v.get<std::string>();
    }
    Result<std::optional<std::string>, std::string> opt_text(const Json& v, std::string_view where,
                                                             std::string_view expected = "a string") const {
        if (v.is_null()) return std::optional<std::string>{};
        if (!v.is_string()) return fail(invalid_type(v, expected), where);
        return std::optional<std::string>(v.get<std::string>());
    }
    Result<std::uint64_t, std::string> u64(const Json& v, std::string_view where) const {
        // Tells a number out of range from a value of the wrong kind: 3 is accepted, -3 is an
        // invalid value, 3.5 or a string is an invalid type.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer()) return fail(invalid_value(v, "u64"), where);
        return fail(invalid_type(v, "u64"), where);
    }

    // Finds type and message before judging either, since keys may come in any order and type
    // decides whether message is required. Init and Idle tolerate a null message; Error needs a
    // string.
    Result<AgentState, std::string> state(const Json& v) const {
        if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum AgentState"), "state");
        const Json* type = nullptr;
        const Json* message = nullptr;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "type") type = &it.value();
            if (it.key() == "message") message = &it.value();
        }
        if (!type) return fail("missing field `type`", "state");
        if (!type->is_string()) return fail(invalid_type(*type, "variant identifier"), "state.type");
        const std::string name = type->get<std::string>();
        AgentState out;
        if (name == "Init" || name == "Idle") {
            out.type = name == "Init" ? AgentState::Type::Init : AgentState::Type::Idle;
            if (message && !message->is_null()) return fail(invalid_type(*message, "unit"), "state.message");
            return out;
        }
        if (name != "Error") return fail(unknown_variant(name, one_of(kStateNames)), "state.type");
        if (!message) return fail("missing field `message`", "state");
        if (!message->is_string()) return fail(invalid_type(*message, "a string"), "state.message");
        out.type = AgentState::Type::Error;
        out.message = message->get<std::string>();
        return out;
    }

    // Fields left out keep the defaults of AgentInfo: without agent_type a record reads as
    // ClaudeCode, without git_status as None. For the optional texts, null and absence both end as
    // unset.
    Result<AgentInfo, std::string> info(const Json& v) const {
        if (!v.is_object()) return fail(invalid_type(v, "struct AgentInfo"), "");
        AgentInfo out;
        std::set<std::string_view> seen;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& k = it.key();
            const Json& x = it.value();
            const std::string_view where = k;
            if (k == "id") {
                TRY(out.id, text(x, where));
            } else if (k == "name") {
                TRY(out.name, text(x, where));
            } else if (k == "state") {
                TRY(out.state, state(x));
            } else if (k == "agent_type") {
                if (!x.is_string()) return fail(invalid_type(x, "string or map"), where);
                auto t = agent_type_from_name(x.get<std::string>());
                if (!t) return fail(unknown_variant(x.get<std::string>(), one_of(kind_names())), where);
                out.agent_type = *t;
            } else if (k == "workspace_path") {
                TRY(out.workspace_path, opt_text(x, where, "path string"));
            } else if (k == "worktree_path") {
                TRY(out.worktree_path, opt_text(x, where, "path string"));
            } else if (k == "started_at") {
                if (!x.is_string()) return fail(invalid_type(x, "an RFC 3339 formatted date and time string"), where);
                auto t = parse_rfc3339(x.get<std::string>());
                if (!t.ok()) return fail(t.error(), where);
                out.started_at = *t;
            } else if (k == "files_changed") {
                TRY(out.files_changed, u64(x, where));
            } else if (k == "source_branch") {
                TRY(out.source_branch, opt_text(x, where));
            } else if (k == "worktree_branch") {
                TRY(out.worktree_branch, opt_text(x, where));
            } else if (k == "git_status") {
                if (!x.is_string()) return fail(invalid_type(x, "a string"), where);
                // Unlike an unknown agent type, unknown status text is no error. It becomes
                // Unknown and is written back as such, so the original word is lost.
                out.git_status = git_status_from_name(x.get<std::string>());
            } else if (k == "commit_hash") {
                TRY(out.commit_hash, opt_text(x, where));
            } else if (k == "pr_url") {
                TRY(out.pr_url, opt_text(x, where));
            } else if (k == "pre_merge_hash") {
                TRY(out.pre_merge_hash, opt_text(x, where));
            } else if (k == "merge_timestamp") {
                if (!x.is_null()) {
                    TRY(std::uint64_t ts, u64(x, where));
                    // The field is stored signed, so the upper half of the unsigned range is
                    // refused before the cast could turn it negative.
                    if (ts > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_value(x, "u64"), where);
                    out.merge_timestamp = static_cast<std::int64_t>(ts);
                }
            } else if (k == "post_merge_worktree_hash") {
                TRY(out.post_merge_worktree_hash, opt_text(x, where));
            } else {
                // Unknown keys are ignored, so records with extra fields still load.
                continue;
            }
            seen.insert(where);
        }
        // Checked in this fixed order, so an empty object is reported as lacking id although five
        // fields are missing.
        for (std::string_view required : {"id", "name", "state", "started_at", "files_changed"}) {
            bool found = false;
            for (auto s : seen) found = found || s == required;
            if (!found) return fail(fmt::format("missing field `{}`", required), "");
        }
        return out;
    }
};

// A repeated field of the record or of its state is refused; other keys may repeat.
bool refused_repeat(std::string_view object_path, std::string_view key) {
    if (object_path.empty()) return std::find(kFields.begin(), kFields.end(), key) != kFields.end();
    return object_path == "/state" && (key == "type" || key == "message");
}
}  // namespace

// data() drops the length, so the names in the kind table must be backed by zero-terminated text.
const char* agent_type_name(AgentType t) { return kind_traits(t).name.data(); }

std::optional<AgentType> agent_type_from_name(std::string_view name) {
    for (const KindTraits& k : agent_kinds())
        if (name == k.name) return k.kind;
    return std::nullopt;
}

const char* git_status_name(GitStatus s) { return kGitStatusNames[static_cast<int>(s)]; }

GitStatus git_status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kGitStatusNames.size(); ++i)
        if (name == kGitStatusNames[i]) return static_cast<GitStatus>(i);
    return GitStatus::Unknown;
}

const char* agent_state_name(AgentState::Type t) { return kStateNames[static_cast<int>(t)]; }

std::string format_rfc3339_utc(chr::system_clock::time_point t) {
    const auto ns = chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Times before 1970 leave a negative remainder that must borrow from the larger unit. One
    // nanosecond before the epoch turns secs 0 and frac -1 into -1 and 999999999; the day split
    // below does the same, giving 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
    // Takes the shortest group that loses nothing: 500000000 ns prints as .500, 1500 ns as
    // .000001500.
    if (frac == 0) {
    } else if (frac % 1'000'000 == 0) {
        out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1000 == 0) {
        out += fmt::format(".{:06}", frac / 1000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    return out + "Z";
}

// One cursor, i, moves through the text. Date and time numbers are range-checked only after the
// whole text has the right shape, so trailing input is reported ahead of a month of 13.
Result<chr::system_clock::time_point, std::string> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    const auto premature = [] { return err_text("premature end of input"); };
    const auto invalid = [] { return err_text("input contains invalid characters"); };
    // Reads exactly n digits. Its codes are shared with expect: 0 for success, 1 when the text
    // ended early, 2 for a wrong character.
    auto digits = [&](int n, int& out) -> int {
        out = 0;
        for (int k = 0; k < n; ++k, ++i) {
            if (i >= s.size()) return 1;
            if (s[i] < '0' || s[i] > '9') return 2;
            out = out * 10 + (s[i] - '0');
        }
        return 0;
    };
    auto expect = [&](char c) -> int {
        if (i >= s.size()) return 1;
        if (s[i] != c) return 2;
        ++i;
        return 0;
    };
#define VORN_STEP(expr)                  \
    if (int r_ = (expr); r_ != 0) {      \
        if (r_ == 1) return premature(); \
        return invalid();                \
    }
    int year, month, day, hour, minute, second;
    VORN_STEP(digits(4, year));
    VORN_STEP(expect('-'));
    VORN_STEP(digits(2, month));
    VORN_STEP(expect('-'));
    VORN_STEP(digits(2, day));
    if (i >= s.size()) return premature();
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return invalid();
    ++i;
    VORN_STEP(digits(2, hour));
    VORN_STEP(expect(':'));
    VORN_STEP(digits(2, minute));
    VORN_STEP(expect(':'));
    VORN_STEP(digits(2, second));
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0;
        // Weight of the next fraction digit: .25 gives 200000000 + 50000000. After nine digits it
        // reaches 0, so further digits are consumed but add nothing, which truncates instead of
        // rounding.
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
            ++n;
        }
        // A point needs a digit after it: 12:00:00. is premature, 12:00:00.Z is invalid.
        if (n == 0) return i >= s.size() ? premature() : invalid();
    }
    if (i >= s.size()) return premature();
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        VORN_STEP(digits(2, oh));
        VORN_STEP(expect(':'));
        VORN_STEP(digits(2, om));
        if (oh > 23 || om > 59) return err_text("input is out of range");
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return invalid();
    }
#undef VORN_STEP
    if (i != s.size()) return err_text("trailing input");
    // The month is tested before days_in_month uses it as an index, so the order of these
    // conditions matters. A leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return err_text("input is out of range");
    // The offset tells how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00
    // becomes 10:00:00 UTC.
    const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return chr::system_clock::time_point(
        chr::duration_cast<chr::system_clock::duration>(chr::seconds(secs) + chr::nanoseconds(nanos)));
}

Json agent_state_to_json(const AgentState& s) {
    Json j = Json::object();
    j["type"] = agent_state_name(s.type);
    if (s.type == AgentState::Type::Error) j["message"] = s.message;
    return j;
}

Result<Json, std::string> agent_info_to_json(const AgentInfo& a) {
    for (const auto* p : {&a.workspace_path, &a.worktree_path})
        if (*p && !utf8_valid(**p)) return err_text("path contains invalid UTF-8 characters");
    // An unset optional becomes an explicit null, which Reader reads back as unset.
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["state"] = agent_state_to_json(a.state);
    j["agent_type"] = agent_type_name(a.agent_type);
    j["workspace_path"] = opt(a.workspace_path);
    j["worktree_path"] = opt(a.worktree_path);
    j["started_at"] = format_rfc3339_utc(a.started_at);
    j["files_changed"] = a.files_changed;
    j["source_branch"] = opt(a.source_branch);
    j["worktree_branch"] = opt(a.worktree_branch);
    j["git_status"] = git_status_name(a.git_status);
    j["commit_hash"] = opt(a.commit_hash);
    j["pr_url"] = opt(a.pr_url);
    j["pre_merge_hash"] = opt(a.pre_merge_hash);
    // Stored as unsigned because Reader::u64 accepts only that kind of number, also when this
    // value goes straight to agent_info_from_json.
    j["merge_timestamp"] = a.merge_timestamp ? Json(static_cast<std::uint64_t>(*a.merge_timestamp)) : Json(nullptr);
    j["post_merge_worktree_hash"] = opt(a.post_merge_worktree_hash);
    return j;
}

Result<AgentInfo, std::string> agent_info_from_json(const Json& value) { return Reader{}.info(value); }

Result<AgentInfo, std::string> agent_info_from_text(std::string_view text) {
    TRY(PositionedJson doc, read_positioned_json(text, refused_repeat));
    // The reader borrows positions, which borrows doc, so both must live until info returns. The
    // record itself owns its strings.
    const Positions positions{&doc};
    return Reader{&positions}.info(doc.value);
}

}  // namespace vorn

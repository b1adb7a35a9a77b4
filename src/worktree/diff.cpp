/*
 * Turns git's numstat output into FileChange records and writes such records out as JSON.
 * parse_numstat and parse_numstat_z cut the text into fields and pass them to change_of, which
 * reads the counts and derives a status from them; parse_raw_numstat_z builds on the latter and
 * puts the status of the raw records in place of the derived one. make_diff_result wraps a list
 * with its totals, and the result leaves as a Json tree or, through to_json_text, directly as
 * text.
 */
#include "worktree/diff.hpp"

#include <unordered_map>

#include "base/pages.hpp"
#include "base/raw_json.hpp"
#include "base/text.hpp"

namespace vorn {

const char* file_status_name(FileStatus s) {
    switch (s) {
        case FileStatus::Added: return "Added";
        case FileStatus::Modified: return "Modified";
        case FileStatus::Deleted: return "Deleted";
        case FileStatus::Renamed: return "Renamed";
        case FileStatus::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can still warn about an enumerator left out.
    return "Unknown";
}

Json to_json(const FileChange& c) {
    Json j = Json::object();
    j["path"] = c.path;
    j["insertions"] = c.insertions;
    j["deletions"] = c.deletions;
    j["status"] = file_status_name(c.status);
    j["committed"] = c.committed;
    return j;
}

Json to_json(const std::vector<FileChange>& list) {
    Json arr = Json::array();
    for (const auto& c : list) arr.push_back(to_json(c));
    return arr;
}

// A key changed here or in the FileChange overload must change in to_json_text too, since both
// have to give the same text.
Json to_json(const DiffResult& d) {
    Json j = Json::object();
    j["agent_id"] = d.agent_id;
    j["worktree_path"] = d.worktree_path;
    j["workspace_path"] = d.workspace_path ? Json(*d.workspace_path) : Json(nullptr);
    j["changes"] = to_json(d.changes);
    j["total_insertions"] = d.total_insertions;
    j["total_deletions"] = d.total_deletions;
    return j;
}

std::string to_json_text(const DiffResult& d) {
    std::string out;
    // An estimate to save regrowth, not a bound: escapes can make a path longer than its size, and
    // the appends then grow the string as usual.
    std::size_t need = 200 + kRawJsonEnvelopeRoom + d.agent_id.size() + d.worktree_path.size();
    for (const auto& c : d.changes) need += c.path.size() + 100;
    reserve_mapped(out, need);
    out.append(R"({"agent_id":)");
    append_json_string(out, d.agent_id);
    out.append(R"(,"worktree_path":)");
    append_json_string(out, d.worktree_path);
    out.append(R"(,"workspace_path":)");
    if (d.workspace_path) {
        append_json_string(out, *d.workspace_path);
    } else {
        out.append("null");
    }
    out.append(R"(,"changes":[)");
    bool first = true;
    for (const auto& c : d.changes) {
        // The comma goes before each item but the first, so an empty list comes out as [].
        out.append(first ? R"({"path":)" : R"(,{"path":)");
        first = false;
        append_json_string(out, c.path);
        out.append(R"(,"insertions":)");
        append_json_uint(out, c.insertions);
        out.append(R"(,"deletions":)");
        append_json_uint(out, c.deletions);
        out.append(R"(,"status":")");
        // Written without escaping, which holds as long as file_status_name returns plain letters.
        out.append(file_status_name(c.status));
        out.append(R"(","committed":)");
        append_json_bool(out, c.committed);
        out.push_back('}');
    }
    out.append(R"(],"total_insertions":)");
    append_json_uint(out, d.total_insertions);
    out.append(R"(,"total_deletions":)");
    append_json_uint(out, d.total_deletions);
    out.push_back('}');
    return out;
}

// workspace_path is left unset, which both JSON forms write as null until a caller fills it in.
DiffResult make_diff_result(std::string agent_id, std::string worktree_path, std::vector<FileChange> changes) {
    DiffResult r;
    r.agent_id = std::move(agent_id);
    r.worktree_path = std::move(worktree_path);
    for (const auto& c : changes) {
        r.total_insertions += c.insertions;
        r.total_deletions += c.deletions;
    }
    // Moved last, because the loop above still reads the list.
    r.changes = std::move(changes);
    return r;
}

std::uint64_t numstat_count(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    // UINT64_MAX has 20 digits, so a longer field gives 0, even one padded with zeros. A lone "+"
    // is empty by now and gives 0 as well.
    if (field.empty() || field.size() > 20) return 0;
    std::uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that it cannot wrap: with v at 1844674407370955161,
        // a next digit of 5 just fits, while 6 makes the whole field 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

// Counts of 3 and 0 give Added whether or not the file is new; a binary file, read as 0 and 0,
// gives Modified.
FileStatus status_from_counts(std::uint64_t ins, std::uint64_t del) {
    if (ins > 0 && del == 0) return FileStatus::Added;
    if (ins == 0 && del > 0) return FileStatus::Deleted;
    return FileStatus::Modified;
}

// The lines are views into text, so its bytes must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // "a\r\nb\r" gives "a" and "b\r": the last line has no "\n", so its "\r" is kept.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

namespace {

// committed keeps its default, false.
FileChange change_of(std::string_view ins, std::string_view del, std::string path) {
    FileChange c;
    c.insertions = numstat_count(ins);
    c.deletions = numstat_count(del);
    c.status = status_from_counts(c.insertions, c.deletions);
    c.path = std::move(path);
    return c;
}

}  // namespace

std::vector<FileChange> parse_numstat(std::string_view text) {
    std::vector<FileChange> out;
    for (std::string_view line : split_lines(text)) {
        const std::size_t t1 = line.find('\t');
        if (t1 == std::string_view::npos) continue;
        const std::size_t t2 = line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        std::string_view rest = line.substr(t2 + 1);
        const std::size_t t3 = rest.find('\t');
        // Anything after a third tab is cut off the path.
        if (t3 != std::string_view::npos) rest = rest.substr(0, t3);
        out.push_back(change_of(line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), std::string(rest)));
    }
    return out;
}

std::vector<FileChange> parse_raw_numstat_z(std::string_view bytes) {
    // The raw records come first, each followed by its path as a field of its own.
    std::unordered_map<std::string, FileStatus> status;
    std::size_t pos = 0;
    // Numstat records start with a count or "-", so the first byte that is not ':' ends the raw
    // part.
    while (pos < bytes.size() && bytes[pos] == ':') {
        const std::size_t end = bytes.find('\0', pos);
        // A raw record without its closing NUL gives up the whole input, and no changes are
        // returned.
        if (end == std::string_view::npos) return {};
        const std::string_view rec = bytes.substr(pos, end - pos);
        std::size_t path_end = bytes.find('\0', end + 1);
        if (path_end == std::string_view::npos) path_end = bytes.size();
        const std::size_t space = rec.rfind(' ');
        // The letter after the last space is the status: a record ending in " D" gives 'D'.
        // Without one, '?' stands in and ends up as Modified.
        const char x = space == std::string_view::npos || space + 1 >= rec.size() ? '?' : rec[space + 1];
        // The key goes through utf8_lossy just as the path in parse_numstat_z does, or the lookup
        // below would miss names that are not valid UTF-8. emplace keeps the first status of a
        // repeated path.
        status.emplace(utf8_lossy(bytes.substr(end + 1, path_end - end - 1)), x == 'A'   ? FileStatus::Added
                                                                              : x == 'D' ? FileStatus::Deleted
                                                                                         : FileStatus::Modified);
        pos = path_end + 1;
    }
    std::vector<FileChange> out = pos < bytes.size() ? parse_numstat_z(bytes.substr(pos)) : std::vector<FileChange>{};
    // A path without a raw record keeps the status derived from its counts.
    for (auto& c : out)
        if (auto it = status.find(c.path); it != status.end()) c.status = it->second;
    return out;
}

std::vector<FileChange> parse_numstat_z(std::string_view bytes) {
    std::vector<FileChange> out;
    std::size_t pos = 0;
    // Hands out the bytes up to the next NUL and moves pos past it; a last field without a NUL
    // still counts, and false means the input is used up.
    auto next_field = [&](std::string_view& field) {
        if (pos >= bytes.size()) return false;
        std::size_t end = bytes.find('\0', pos);
        if (end == std::string_view::npos) end = bytes.size();
        field = bytes.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string_view rec;
    while (next_field(rec)) {
        const std::size_t t1 = rec.find('\t');
        if (t1 == std::string_view::npos) continue;
        const std::size_t t2 = rec.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        std::string_view path = rec.substr(t2 + 1);
        if (path.empty()) {
            // A rename: the old and the new name follow as fields of their own.
            std::string_view old_name, new_name;
            // A rename cut off before its second name ends the reading; the records gathered so
            // far are still returned.
            if (!next_field(old_name) || !next_field(new_name)) break;
            path = new_name;
        }
        out.push_back(change_of(rec.substr(0, t1), rec.substr(t1 + 1, t2 - t1 - 1), utf8_lossy(path)));
    }
    return out;
}

}  // namespace vorn

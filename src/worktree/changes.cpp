#include "worktree/changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_set>

#include "agent/agent.hpp"
#include "base/both.hpp"
#include "files/content.hpp"
#include "files/resolve.hpp"
#include "git_ops/git.hpp"
#include "base/text.hpp"
#include "worktree/claude_path.hpp"
#include "worktree/isolation_content.hpp"
#include "worktree/isolation_hide.hpp"
#include "worktree/links.hpp"
#include "platform/bounded_read.hpp"
#include "worktree/worktree.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

bool folder_exists(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

AppError gone(const fs::path& folder) { return err::WorktreeGone(folder.string()); }

std::unordered_set<std::string> paths_of(const std::vector<FileChange>& list) {
    std::unordered_set<std::string> set;
    set.reserve(list.size() * 2);
    for (const auto& c : list) set.insert(c.path);
    return set;
}

// Tracked files below .claude/ are the repository's own and count like any other;
// instruction files count only for what the agent changed in them.
void drop_isolation_only(const IsolationFiles& files, std::vector<FileChange>& list) {
    std::erase_if(list,
                  [&](const FileChange& c) { return is_isolation_path(c.path) && !files.check(c.path).agents_change; });
}

// Answers of "git cat-file --batch" in the order asked, taken as git writes them: "<oid>
// <type> <size>", the bytes and a newline, or "<name> missing" (or "ambiguous"). A blob past
// the limit is passed over as it streams by, never held; output that breaks off leaves the
// rest unknown to HEAD.
class BatchReader {
public:
    BatchReader(std::vector<IsolationFiles::Entry*>& asked, std::vector<bool>& oversize, std::uint64_t limit)
        : asked_(asked), oversize_(oversize), limit_(limit) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty() && !broken_ && next_ < asked_.size()) {
            if (state_ == State::Header) {
                const auto eol = chunk.find('\n');
                header_.append(chunk.substr(0, eol));
                if (header_.size() > 4096) broken_ = true;
                if (eol == std::string_view::npos) return;
                chunk.remove_prefix(eol + 1);
                start_object();
            } else if (state_ == State::Body) {
                const std::size_t take = std::min<std::uint64_t>(left_, chunk.size());
                if (keep_) keep_->append(chunk.substr(0, take));
                left_ -= take;
                chunk.remove_prefix(take);
                if (left_ == 0) state_ = State::Newline;
            } else {
                if (chunk.front() == '\n') chunk.remove_prefix(1);
                finish_object();
            }
        }
    }

private:
    enum class State { Header, Body, Newline };

    void start_object() {
        const std::string_view header = header_;
        const auto last = header.rfind(' ');
        const auto first = header.find(' ');
        if (last == std::string_view::npos || first == last) {  // missing, ambiguous
            header_.clear();
            ++next_;
            return;
        }
        std::uint64_t size = 0;
        const std::string_view digits = header.substr(last + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            broken_ = true;
            return;
        }
        IsolationFiles::Entry* e = asked_[next_];
        e->in_head = true;
        const bool blob = header.substr(first + 1, last - first - 1) == "blob";
        keep_.reset();
        if (blob && size <= limit_) {
            keep_.emplace();
            keep_->reserve(size);
        } else if (blob) {
            oversize_[next_] = true;
        }
        header_.clear();
        left_ = size;
        state_ = size == 0 ? State::Newline : State::Body;
    }

    void finish_object() {
        if (keep_) asked_[next_]->head = std::move(*keep_);
        keep_.reset();
        ++next_;
        state_ = State::Header;
    }

    std::vector<IsolationFiles::Entry*>& asked_;
    std::vector<bool>& oversize_;
    std::uint64_t limit_;
    std::size_t next_ = 0;
    State state_ = State::Header;
    std::string header_;
    std::optional<std::string> keep_;
    std::uint64_t left_ = 0;
    bool broken_ = false;
};

// Committed entries first (marked committed unless also changed in the working tree),
// then the uncommitted entries that are not among them.
std::vector<FileChange> combine(std::vector<FileChange> committed, std::vector<FileChange> uncommitted) {
    const auto u_paths = paths_of(uncommitted);
    const auto b_paths = paths_of(committed);
    for (auto& c : committed) c.committed = !u_paths.contains(c.path);
    for (auto& c : uncommitted) {
        if (!b_paths.contains(c.path)) committed.push_back(std::move(c));
    }
    return committed;
}

// Two independent steps, side by side or one after the other.
template <class A, class B>
Task<std::pair<A, B>> paced(GitRuns runs, Task<A> a, Task<B> b) {
    if (runs == GitRuns::AtOnce) co_return co_await both(std::move(a), std::move(b));
    A first = co_await std::move(a);
    B second = co_await std::move(b);
    co_return std::pair<A, B>(std::move(first), std::move(second));
}

bool is_hex_hash(std::string_view h) {
    if (h.size() < 4 || h.size() > 40) return false;
    for (char c : h) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// HEAD's side and the agent's side of an instruction file git did not list, as its commit
// carries them (none: no file on that side); none when the agent's side cannot be told.
struct Sides {
    std::optional<std::string> before, after;
};
std::optional<Sides> change_sides(const IsolationFiles& files, const FileChange& change) {
    Sides s;
    if (change.status != FileStatus::Added) s.before = files.head_content(change.path).value_or("");
    if (change.status == FileStatus::Deleted) return s;
    s.after = files.check(change.path).content;
    if (!s.after) return std::nullopt;
    return s;
}

bool write_scratch(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// git's comparison of the two sides, written to scratch files of a private folder, with
// `options` (its output format); its output when they differ.
Task<std::optional<std::string>> compare_sides(Runtime& rt, Sides sides, GitArgs options) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vorn-file-diff-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) co_return std::nullopt;
    const fs::path scratch(pattern);
    const auto side = [&](const std::optional<std::string>& content, const char* name) -> std::optional<std::string> {
        if (!content) return "/dev/null";
        if (!write_scratch(scratch / name, *content)) return std::nullopt;
        return (scratch / name).string();
    };
    const auto old_side = side(sides.before, "a"), new_side = side(sides.after, "b");
    std::optional<std::string> shown;
    if (old_side && new_side) {
        GitArgs args = {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", *old_side, *new_side});
        auto diff = co_await run_git_raw(rt, scratch, std::move(args));
        // 1: the files differ.
        if (diff && diff->exit_code == 1 && !diff->out.empty()) shown = std::move(diff->out);
    }
    fs::remove_all(scratch, ec);
    co_return shown;
}

// git's diff headers name the two scratch files it compared: they name `rel` instead.
std::string name_diff_headers(std::string_view diff, const std::string& rel) {
    std::string out;
    out.reserve(diff.size() + 2 * rel.size());
    bool header = true;
    std::size_t start = 0;
    while (start < diff.size()) {
        const std::size_t nl = diff.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? diff.size() : nl + 1;
        const std::string_view line = diff.substr(start, end - start);
        start = end;
        if (header && line.starts_with("@@")) header = false;
        if (header && line.starts_with("diff --git ")) {
            out += "diff --git a/" + rel + " b/" + rel + "\n";
        } else if (header && line.starts_with("--- ") && !line.starts_with("--- /dev/null")) {
            out += "--- a/" + rel + "\n";
        } else if (header && line.starts_with("+++ ") && !line.starts_with("+++ /dev/null")) {
            out += "+++ b/" + rel + "\n";
        } else {
            out += line;
        }
    }
    return out;
}

// An instruction file the agent edited counts its lines as a tracked file's change does
// (a new one stays uncounted, like any untracked file; a deletion is counted already).
Task<void> count_edited_lines(Runtime& rt, const IsolationFiles& files, FileChange& change) {
    if (change.status != FileStatus::Modified) co_return;
    auto sides = change_sides(files, change);
    if (!sides) co_return;
    GitArgs numstat = {"--numstat"};
    const auto out = co_await compare_sides(rt, std::move(*sides), std::move(numstat));
    if (!out) co_return;
    const std::vector<FileChange> counted = parse_numstat(*out);
    if (counted.empty()) co_return;
    change.insertions = counted.front().insertions;
    change.deletions = counted.front().deletions;
}

}  // namespace

Task<AppResult<std::vector<FileChange>>> uncommitted_changes(Runtime& rt, fs::path folder, GitRuns runs) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    // The listings and the instruction files do not depend on each other. A submodule with
    // anything changed inside, new files included, is a changed path whatever the user's
    // configuration says to hide. Counts and git's status letters come from one run.
    GitArgs diff_args = {"diff", "--raw", "--numstat", "-z", "--no-renames", "--ignore-submodules=none", "HEAD", "--"};
    GitArgs ls_args = {"ls-files", "-z", "--others", "--exclude-standard"};
    auto diff_task = run_git(rt, folder, std::move(diff_args));
    auto others_task = run_git_raw(rt, folder, std::move(ls_args));
    auto listings_task = paced(runs, std::move(diff_task), std::move(others_task));
    auto [listings, files] = co_await paced(runs, std::move(listings_task), read_isolation_files(rt, folder));
    auto& [diff, others] = listings;
    if (!diff) co_return std::vector<FileChange>{};
    std::vector<FileChange> list = parse_raw_numstat_z(diff.value());

    if (!others || !others->success()) {
        drop_isolation_only(files, list);
        co_return list;
    }
    const auto tracked = paths_of(list);
    for (std::string_view piece : split_nul(others->out)) {
        std::string path = utf8_lossy(piece);
        if (tracked.contains(path) || is_claude_path(path)) continue;
        FileChange c;
        c.path = std::move(path);
        c.status = FileStatus::Added;
        list.push_back(std::move(c));
    }
    drop_isolation_only(files, list);
    // Instruction files are kept out of git's view in an agent's worktree (excluded, or
    // flagged skip-worktree when tracked); what the agent itself wrote into them still counts.
    const auto listed = paths_of(list);
    for (std::string_view p : isolation_paths()) {
        if (listed.contains(std::string(p))) continue;
        auto c = files.unlisted_change(p);
        if (!c) continue;
        co_await count_edited_lines(rt, files, *c);
        list.push_back(std::move(*c));
    }
    co_return list;
}

const IsolationFiles::Entry* IsolationFiles::find(std::string_view rel) const {
    for (const auto& [path, entry] : entries_) {
        if (path == rel) return &entry;
    }
    return nullptr;
}

IsolationCheck IsolationFiles::check(std::string_view rel) const {
    IsolationCheck out;
    const Entry* e = find(rel);
    if (!e || !e->present) {
        // Gone (or unreadable): the agent's deletion, staged as it is.
        out.agents_change = true;
        return out;
    }
    out.content = agent_content(rel, *e->present, e->head);
    out.agents_change = out.content.has_value();
    return out;
}

std::optional<FileChange> IsolationFiles::unlisted_change(std::string_view rel) const {
    const Entry* e = find(rel);
    if (!e) return std::nullopt;
    FileChange c;
    c.path = std::string(rel);
    if (e->hidden && !e->on_disk && e->in_head) {
        c.status = FileStatus::Deleted;
        if (e->head) c.deletions = split_lines(*e->head).size();
        return c;
    }
    std::error_code ec;
    if (!fs::is_regular_file(folder_ / rel, ec) || !check(rel).agents_change) return std::nullopt;
    if (!e->in_head && is_claude_path(rel)) return std::nullopt;
    c.status = e->in_head ? FileStatus::Modified : FileStatus::Added;
    return c;
}

std::optional<std::string> IsolationFiles::head_content(std::string_view rel) const {
    const Entry* e = find(rel);
    return e ? e->head : std::nullopt;
}

Task<std::optional<std::string>> isolation_file_diff(Runtime& rt, fs::path folder, std::string rel) {
    const auto& paths = isolation_paths();
    if (std::find(paths.begin(), paths.end(), rel) == paths.end()) co_return std::nullopt;
    const IsolationFiles files = co_await read_isolation_files(rt, folder);
    const auto change = files.unlisted_change(rel);
    if (!change) co_return std::nullopt;
    auto sides = change_sides(files, *change);
    if (!sides) co_return std::nullopt;
    auto shown = co_await compare_sides(rt, std::move(*sides), {});
    if (!shown) co_return std::nullopt;
    co_return name_diff_headers(*shown, rel);
}

Task<IsolationFiles> read_isolation_files(Runtime& rt, fs::path folder) {
    IsolationFiles files;
    files.folder_ = folder;
    std::set<std::string> hidden;
    if (auto git_dir = own_git_dir(folder)) hidden = read_isolation_record(*git_dir);
    bool any = false;
    // Files the program never writes its part into (too large, or not a file): not hidden
    // by it either, so they are left to git's own view.
    std::vector<bool> oversize;
    for (std::string_view p : isolation_paths()) {
        IsolationFiles::Entry e;
        std::error_code ec;
        e.hidden = hidden.contains(std::string(p));
        e.on_disk = fs::exists(fs::symlink_status(folder / p, ec));
        bool left_alone = false;
        // A link at that path is not a file of ours, and what it leads to is not read.
        if (e.on_disk && fs::is_symlink(fs::symlink_status(folder / p, ec))) {
            left_alone = true;
        } else if (e.on_disk) {
            auto bytes = read_file_bytes(folder / p, kInstructionFileLimit);
            if (bytes) e.present = std::move(*bytes);
            else left_alone = bytes.error().category() == read_refusal_category();
        }
        // HEAD is asked about files on disk, and about hidden ones that may be deleted.
        any = any || e.on_disk || e.hidden;
        files.entries_.emplace_back(std::string(p), std::move(e));
        oversize.push_back(left_alone);
    }
    if (any) {
        std::string names;
        std::vector<IsolationFiles::Entry*> asked;
        for (auto& [path, entry] : files.entries_) {
            names += "HEAD:" + path + "\n";
            asked.push_back(&entry);
        }
        std::vector<bool> head_oversize(asked.size(), false);
        auto reader = std::make_shared<BatchReader>(asked, head_oversize, kInstructionFileLimit);
        GitArgs batch = {"cat-file", "--batch"};
        GitRawOptions options;
        options.input = std::move(names);
        options.on_output = [reader](std::string_view chunk) { reader->feed(chunk); };
        auto out = co_await run_git_raw(rt, folder, std::move(batch), std::move(options));
        if (!out || !out->success()) {
            for (auto* e : asked) {
                e->in_head = false;
                e->head.reset();
            }
        }
        for (std::size_t i = 0; i < oversize.size(); ++i) oversize[i] = oversize[i] || head_oversize[i];
    }
    // A hidden file stays: past the limit it is the agent's change, shown as such.
    std::size_t i = 0;
    std::erase_if(files.entries_, [&](const auto& entry) {
        const bool drop = oversize[i++] && !entry.second.hidden;
        return drop;
    });
    co_return files;
}

namespace {

// The committed side of branch_changed_files; none when git cannot compare.
Task<std::optional<std::vector<FileChange>>> committed_changes(Runtime& rt, fs::path folder, std::string base) {
    GitArgs three_dot = {"diff",         "--ignore-submodules=none", "--raw",          "--numstat", "-z",
                         "--no-renames", "--end-of-options",         base + "...HEAD", "--"};
    auto diff = co_await run_git(rt, folder, std::move(three_dot));
    if (!diff) co_return std::nullopt;
    std::vector<FileChange> list = parse_raw_numstat_z(diff.value());
    if (list.empty()) co_return list;

    // Both trees compared directly: a change that already reached the base (say through
    // a squash merge) is no longer a difference and is dropped.
    GitArgs two_tree = {
        "diff", "--ignore-submodules=none", "--name-only", "-z", "--no-renames", "--end-of-options", base, "HEAD",
        "--"};
    // Raw: a trimmed list would lose the leading blank of a first name like " notes.txt".
    auto names = co_await run_git_raw(rt, folder, std::move(two_tree));
    if (!names || !names->success()) co_return list;
    std::unordered_set<std::string> still_differs;
    for (std::string_view n : split_nul(names->out)) still_differs.emplace(utf8_lossy(n));
    std::erase_if(list, [&](const FileChange& c) { return !still_differs.contains(c.path); });
    co_return list;
}

}  // namespace

Task<AppResult<std::vector<FileChange>>> branch_changed_files(Runtime& rt, fs::path folder, std::string base) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    auto committed = co_await committed_changes(rt, folder, std::move(base));
    if (!committed) co_return co_await uncommitted_changes(rt, folder);
    co_return std::move(*committed);
}

Task<AppResult<std::vector<FileChange>>> combined_changes(Runtime& rt, fs::path folder, std::string base,
                                                          GitRuns runs) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    auto [committed, loose] =
        co_await paced(runs, committed_changes(rt, folder, std::move(base)), uncommitted_changes(rt, folder, runs));
    CO_TRY(auto uncommitted, std::move(loose));
    // No comparison with the base: the uncommitted changes stand for the branch's.
    if (!committed) committed = uncommitted;
    co_return combine(std::move(*committed), std::move(uncommitted));
}

Task<AppResult<std::vector<FileChange>>> post_merge_changes(Runtime& rt, fs::path folder, std::string hash,
                                                            std::string base, GitRuns runs) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    bool known = false;
    if (is_hex_hash(hash)) {
        GitArgs verify = {"rev-parse", "--verify", "-q", hash + "^{commit}"};
        auto v = co_await run_git(rt, folder, std::move(verify));
        known = v.ok();
    }
    if (!known) co_return co_await combined_changes(rt, folder, std::move(base), runs);

    std::vector<FileChange> since;
    GitArgs diff_args = {
        "diff", "--ignore-submodules=none", "--raw", "--numstat", "-z", "--no-renames", hash + "..HEAD", "--"};
    auto diff_task = run_git(rt, folder, std::move(diff_args));
    auto [diff, loose] = co_await paced(runs, std::move(diff_task), uncommitted_changes(rt, folder, runs));
    if (diff) since = parse_raw_numstat_z(diff.value());
    CO_TRY(auto uncommitted, std::move(loose));
    co_return combine(std::move(since), std::move(uncommitted));
}

Task<AppResult<DiffResult>> worktree_diff(Runtime& rt, std::string agent_id, fs::path folder, GitRuns runs) {
    CO_TRY(auto list, co_await uncommitted_changes(rt, folder, runs));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

Task<AppResult<DiffResult>> worktree_diff_totals(Runtime& rt, std::string agent_id, fs::path folder, std::string base,
                                                 GitRuns runs) {
    CO_TRY(auto list, co_await combined_changes(rt, folder, std::move(base), runs));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

Task<AppResult<DiffResult>> branch_diff(Runtime& rt, std::string agent_id, fs::path folder, std::string base) {
    CO_TRY(auto list, co_await branch_changed_files(rt, folder, std::move(base)));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

std::string untracked_file_diff(const fs::path& folder, const std::string& rel) {
    auto content = read_file_content(folder, rel);
    if (!content) return {};
    const FileContent& c = content.value();
    switch (c.kind) {
        case FileKind::Text: break;
        case FileKind::TooLarge:
            return fmt::format(
                "diff --git a/{0} b/{0}\nnew file mode 100644\nFile {0} added ({1} bytes, too large to show)", rel,
                c.size_bytes);
        default: return fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nBinary file {0} added", rel);
    }
    const auto lines = split_lines(c.bytes);
    std::string out =
        fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n", rel,
                    lines.size());
    out.reserve(out.size() + c.bytes.size() + lines.size() * 2);
    for (std::string_view line : lines) {
        out.push_back('+');
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::vector<DiffTarget> unified_diff_targets(const std::vector<std::shared_ptr<Agent>>& agents) {
    std::vector<DiffTarget> targets;
    for (const auto& a : agents) {
        const auto& folder = a->worktree_path() ? a->worktree_path() : a->workspace_path();
        if (!folder) continue;
        DiffTarget t;
        t.agent_id = a->id();
        t.folder = *folder;
        t.base = a->source_branch().value_or("main");
        t.workspace = a->workspace_path();
        t.merged = a->git_status() == GitStatus::Merged;
        t.post_merge_hash = a->post_merge_worktree_hash();
        targets.push_back(std::move(t));
    }
    return targets;
}

}  // namespace vorn

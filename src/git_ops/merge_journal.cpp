/*
 * Turns the journal of git actions into JSON on disk and back, and tells whether the process named
 * in a record is still running. A caller gets the file's path from merge_journal_path, reads it
 * into a MergeJournal, changes that value and hands the whole of it to write_merge_journal, which
 * replaces the file's content. Nothing here takes a lock, so keeping other writers out between the
 * read and the write is up to the caller. Reading is lenient and falls back to defaults, while a
 * failed write comes back as an error.
 */
#include "git_ops/merge_journal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/emitter.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "git_ops/merge_support.hpp"
#include "platform/atomic_file.hpp"
#include "platform/procfs.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Indexed by the number of the MergeStage, so the order must follow the enum: Merged is 3 and is
// stored as "merged". A stage added without a name here would make the writer read past the table.
// Renaming a word makes files already on disk read as Started.
constexpr const char* kStepNames[] = {"started", "stashed", "merging", "merged", "stopped"};
// Tied to the order of JournalAction in the same way. A word the reader does not find here leaves
// the action as Merge.
constexpr const char* kActionNames[] = {"merge", "cherry-pick", "pull", "commit", "undo-commit"};

// Paths are bytes, which JSON text cannot always carry: kept as hex.
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes above 127 from becoming negative indexes: byte 0xE9 gives 14
    // and 9, so "e9".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes only what to_hex writes, so capital digits are refused. An odd length or one bad digit
// gives nothing rather than half a path. "2f" becomes 2 * 16 + 15 = 47, the slash.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The commit journal's earlier format: "<head> <pid>", a newline, NUL-separated paths.
std::optional<MergeInFlight> read_line_format(const std::string& text) {
    const auto nl = text.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    MergeInFlight m;
    m.action = JournalAction::Commit;
    const std::string head_line = text.substr(0, nl);
    const auto sp = head_line.find(' ');
    // Without a space, sp is npos and the whole line is taken as the commit.
    m.pre_merge = head_line.substr(0, sp);
    // Its owner is not told apart from a later process with the same id: taken as gone.
    std::string_view rest = std::string_view(text).substr(nl + 1);
    // An empty piece is skipped, and a last path without its closing NUL still counts: "a", NUL,
    // "b" gives both a and b.
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (end != 0) m.paths.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return m;
}

// A missing member and one of another type both read as "", so a damaged field does not stop the
// rest from being read.
std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text members of an object member; others are passed over.
std::map<std::string, std::string> text_map_of(const Json& j, const char* key) {
    std::map<std::string, std::string> out;
    if (auto m = j.find(key); m != j.end() && m->is_object())
        for (const auto& [k, v] : m->items())
            if (v.is_string()) out[k] = v.get<std::string>();
    return out;
}

}  // namespace

JournalOwner this_process() {
    // Worked out once, on the first call. A start time that cannot be read is kept as 0.
    static const JournalOwner self = [] {
        JournalOwner o;
        o.pid = static_cast<long>(::getpid());
        o.started = procfs::start_time(::getpid()).value_or(0);
        o.boot = procfs::boot_id();
        return o;
    }();
    return self;
}

bool is_this_process(const JournalOwner& owner) {
    const JournalOwner self = this_process();
    return owner.pid == self.pid && owner.started == self.started && owner.boot == self.boot;
}

bool owner_alive(const JournalOwner& owner) {
    // A pid of 0 is what a record without an owner holds, including one read from the line format,
    // so such an action counts as abandoned.
    if (owner.pid <= 0 || is_this_process(owner)) return false;
    // Another boot: whatever runs under that id now is not the writer.
    if (owner.boot.empty() || owner.boot != procfs::boot_id()) return false;
    // The pid alone proves little, since the system hands ids out again; a later process under the
    // same id has another start time.
    const auto started = procfs::start_time(static_cast<pid_t>(owner.pid));
    return started && *started == owner.started;
}

Task<fs::path> merge_journal_path(Runtime& rt, fs::path repo) {
    // The common folder is the same for the main checkout and its linked worktrees, so they share
    // one journal. The absolute form keeps the answer independent of the current directory.
    auto dir = co_await gitx::git_out(rt, repo, "rev-parse", "--path-format=absolute", "--git-common-dir");
    const auto text = gitx::stdout_or_empty(dir);
    if (text.empty()) co_return fs::path();
    co_return fs::path(text) / "vorn-merge.json";
}

MergeJournal read_merge_journal(const fs::path& file) {
    MergeJournal out;
    if (file.empty()) return out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // The JSON form is an object and so begins with a brace; other text goes to the line format,
    // which can fill only the active action.
    if (!text.empty() && text.front() != '{') {
        out.active = read_line_format(text);
        return out;
    }
    auto parsed = parse_json_checked<Json>(text);
    if (!parsed.ok() || !parsed->is_object()) {
        log::warn("vorn_lib::git_ops", "merge journal {} is unreadable; ignored", file.string());
        return out;
    }
    const Json& j = *parsed;
    out.undo = text_map_of(j, "undo");
    out.merged_tips = text_map_of(j, "merged_tips");
    if (auto a = j.find("active"); a != j.end() && a->is_object()) {
        MergeInFlight m;
        const auto action = text_of(*a, "action");
        for (std::size_t i = 0; i < std::size(kActionNames); ++i)
            if (action == kActionNames[i]) m.action = static_cast<JournalAction>(i);
        if (auto o = a->find("owner"); o != a->end() && o->is_object()) {
            m.owner.pid = o->value("pid", 0L);
            m.owner.started = o->value("started", std::uint64_t{0});
            m.owner.boot = text_of(*o, "boot");
        }
        m.base = text_of(*a, "base");
        // A path whose hex is damaged is left out, and the others are kept.
        if (auto p = a->find("paths_hex"); p != a->end() && p->is_array())
            for (const auto& one : *p)
                if (one.is_string())
                    if (auto bytes = from_hex(one.get<std::string>())) m.paths.push_back(std::move(*bytes));
        m.agent_id = text_of(*a, "agent_id");
        m.branch = text_of(*a, "branch");
        m.tip = text_of(*a, "tip");
        m.target = text_of(*a, "target");
        m.from = text_of(*a, "from");
        m.message = text_of(*a, "message");
        // A record without this member reads as a squash, the same default as in MergeInFlight.
        m.squash = a->value("squash", true);
        m.stash_before = text_of(*a, "stash_before");
        m.stash = text_of(*a, "stash");
        m.pre_merge = text_of(*a, "pre_merge");
        m.merge_commit = text_of(*a, "merge_commit");
        const auto step = text_of(*a, "step");
        for (std::size_t i = 0; i < std::size(kStepNames); ++i)
            if (step == kStepNames[i]) m.step = static_cast<MergeStage>(i);
        // A merge that names no target is dropped as if nothing were in progress. The other
        // actions are kept without one, as the line format never gives a target either.
        if (!m.target.empty() || m.action != JournalAction::Merge) out.active = std::move(m);
    }
    return out;
}

std::error_code write_merge_journal(const fs::path& file, const MergeJournal& journal) {
    // An empty path is what merge_journal_path gives when git fails; answering with an error lets
    // the caller stop before it changes the repository.
    if (file.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // The file goes only when all three parts are empty, so ending an action keeps the undo
    // records. Removing a file that is not there is no error.
    if (!journal.active && journal.undo.empty() && journal.merged_tips.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return ec;
    }
    Json j = Json::object();
    if (journal.active) {
        const auto& m = *journal.active;
        j["active"] = Json{{"agent_id", m.agent_id},
                           {"branch", m.branch},
                           {"tip", m.tip},
                           {"target", m.target},
                           {"from", m.from},
                           {"message", m.message},
                           {"squash", m.squash},
                           {"step", kStepNames[static_cast<int>(m.step)]},
                           {"stash_before", m.stash_before},
                           {"stash", m.stash},
                           {"pre_merge", m.pre_merge},
                           {"merge_commit", m.merge_commit}};
        Json& a = j["active"];
        a["action"] = kActionNames[static_cast<int>(m.action)];
        a["owner"] = Json{{"pid", m.owner.pid}, {"started", m.owner.started}, {"boot", m.owner.boot}};
        // The base and the paths are written only when present; the reader gives the same empty
        // values when they are missing.
        if (!m.base.empty()) a["base"] = m.base;
        if (!m.paths.empty()) {
            Json paths = Json::array();
            for (const auto& p : m.paths) paths.push_back(to_hex(p));
            a["paths_hex"] = std::move(paths);
        }
    }
    j["undo"] = Json(journal.undo);
    if (!journal.merged_tips.empty()) j["merged_tips"] = Json(journal.merged_tips);
    // The failure is logged and also returned, because a step must not go ahead without its
    // record.
    const auto ec = write_file_atomic(file, j.dump(2));
    if (ec) log::warn("vorn_lib::git_ops", "journal {} not written: {}", file.string(), ec.message());
    return ec;
}

}  // namespace vorn

#include "worktree/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "git_ops/git.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "base/text.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHooksLog = "vorn_lib::worktree::asset_links";
constexpr std::size_t kTailLines = 200;
// A setup script is shown whole for consent; a longer one is not offered.
constexpr std::uint64_t kHookScriptLimit = 1ull << 20;
// Far beyond any sensible setting, yet a point in time that can be represented: the
// script is still watched and ended at this limit.
constexpr std::uint64_t kMaxTimeoutSecs = 366ULL * 24 * 3600;

struct Candidate {
    std::string_view rel;
    HookShell shell;
};
constexpr Candidate kCandidates[] = {
    {".vorn/post-worktree-setup.sh", HookShell::Bash},
    {".vorn/post-worktree-setup.ps1", HookShell::PowerShell},
};

std::optional<HookDecision> decision_from_stored(std::string_view s) {
    if (s == "AllowOnce") return HookDecision::AllowOnce;
    if (s == "AllowAlways") return HookDecision::AllowAlways;
    if (s == "Deny") return HookDecision::Deny;
    return std::nullopt;
}

std::string hash_key(std::string_view rel, std::string_view hash) { return std::string(rel) + "#" + std::string(hash); }
std::string wildcard_key(std::string_view rel) { return std::string(rel) + "#*"; }

bool is_plain_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// The per-user record of every consent file this program wrote, by its path, with the
// digest of the bytes written: a file in a repository counts only when it is still exactly
// what was written here on the user's answer, never one that arrived with the repository.
constexpr std::string_view kLedgerFile = "hook-consent-written.json";
std::mutex g_ledger_mutex;

std::optional<fs::path> ledger_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(kLedgerFile);
}

std::string ledger_key(const fs::path& repo) {
    std::error_code ec;
    const fs::path canon = fs::weakly_canonical(repo, ec);
    return ((ec ? fs::absolute(repo, ec) : canon) / kHookConsentFile).string();
}

struct Ledger {
    std::map<std::string, std::string> files;
    // Set when the file is there but does not read as a ledger: it is never written over.
    std::string damaged;
};

Ledger read_ledger(const fs::path& file) {
    Ledger out;
    auto bytes = read_file_bytes(file, kLinkStateLimit);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory) out.damaged = bytes.error().message();
        return out;
    }
    auto v = parse_json_strict(*bytes);
    if (!v) {
        out.damaged = "it is not valid JSON";
        return out;
    }
    auto files = v->is_object() ? v->find("files") : v->end();
    if (!v->is_object() || files == v->end() || !files->is_object()) {
        out.damaged = "it has no list of files";
        return out;
    }
    for (auto it = files->begin(); it != files->end(); ++it)
        if (it.value().is_string()) out.files[it.key()] = it.value().get<std::string>();
    return out;
}

std::map<std::string, std::string> load_ledger(const fs::path& file) { return read_ledger(file).files; }

// Moves a record file that does not read out of the way and says so; nothing is saved then,
// so an earlier answer kept in it is never replaced unseen.
std::string damaged_note(const fs::path& file, std::string_view why) {
    fs::path kept;
    std::string msg = "hook consent was not saved: " + file.string() + " cannot be read (" + std::string(why) + ").";
    if (auto ec = keep_aside(file, kept))
        return msg + " It could not be moved aside (" + ec.message() + ") and is left in place.";
    return msg + " It was kept as " + kept.string() + "; answer again to start it anew.";
}

bool written_here(const fs::path& repo, std::string_view bytes) {
    const auto file = ledger_path();
    if (!file) return false;
    std::lock_guard lk(g_ledger_mutex);
    const auto ledger = load_ledger(*file);
    const auto it = ledger.find(ledger_key(repo));
    return it != ledger.end() && it->second == sha256_hex(bytes);
}

// Whether the ledger can take a new record; the reason (file moved aside) when it cannot.
std::optional<std::string> ledger_refusal() {
    const auto file = ledger_path();
    if (!file) return std::nullopt;
    std::lock_guard lk(g_ledger_mutex);
    const Ledger ledger = read_ledger(*file);
    if (ledger.damaged.empty()) return std::nullopt;
    return damaged_note(*file, ledger.damaged);
}

std::error_code record_written(const fs::path& repo, std::string_view bytes) {
    const auto file = ledger_path();
    if (!file) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::lock_guard lk(g_ledger_mutex);
    const Ledger read = read_ledger(*file);
    // Damaged since the check before the save: still never written over.
    if (!read.damaged.empty()) return std::make_error_code(std::errc::illegal_byte_sequence);
    auto ledger = read.files;
    ledger[ledger_key(repo)] = sha256_hex(bytes);
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["files"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : ledger) doc["files"][k] = v;
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return ec;
    return write_file_atomic(*file, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view hook_shell_name(HookShell shell) { return shell == HookShell::Bash ? "Bash" : "PowerShell"; }

Json hook_spec_json(const HookSpec& spec) {
    Json j;
    j["path"] = spec.path.string();
    j["rel_path"] = spec.rel_path;
    j["hash"] = spec.hash;
    j["size"] = spec.size;
    j["shell"] = hook_shell_name(spec.shell);
    j["contents"] = spec.contents;
    return j;
}

std::string_view hook_decision_stored(HookDecision d) {
    switch (d) {
        case HookDecision::AllowOnce: return "AllowOnce";
        case HookDecision::AllowAlways: return "AllowAlways";
        case HookDecision::Deny: return "Deny";
    }
    return "Deny";
}

std::string_view hook_decision_command(HookDecision d) {
    switch (d) {
        case HookDecision::AllowOnce: return "allow_once";
        case HookDecision::AllowAlways: return "allow_always";
        case HookDecision::Deny: return "deny";
    }
    return "deny";
}

std::optional<HookDecision> hook_decision_from_command(std::string_view text) {
    if (text == "allow_once") return HookDecision::AllowOnce;
    if (text == "allow_always") return HookDecision::AllowAlways;
    if (text == "deny") return HookDecision::Deny;
    return std::nullopt;
}

std::optional<HookSpec> find_hook_script(const fs::path& repo) {
    for (const Candidate& c : kCandidates) {
        const fs::path p = repo / c.rel;
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        // Shown to the user whole before it may run: a script past the limit is not offered.
        auto bytes = read_file_bytes(p, kHookScriptLimit);
        if (!bytes) {
            log::warn(kHooksLog, "hook script {} not read: {}", p.string(), bytes.error().message());
            continue;
        }
        HookSpec spec;
        spec.path = p;
        spec.rel_path = std::string(c.rel);
        spec.hash = sha256_hex(*bytes);
        spec.size = bytes->size();
        spec.shell = c.shell;
        spec.contents = utf8_lossy(*bytes);
        return spec;
    }
    return std::nullopt;
}

HookConsentFile load_hook_consent(const fs::path& repo) {
    auto bytes = read_file_bytes(repo / kHookConsentFile, kLinkStateLimit);
    if (!bytes) return {};
    auto v = parse_json_strict(*bytes);
    if (!v || !v->is_object()) return {};
    auto ver = v->find("version");
    auto entries = v->find("entries");
    if (ver == v->end() || entries == v->end()) return {};
    if (!ver->is_number_unsigned() || ver->get<std::uint64_t>() > 0xffffffffULL || !entries->is_object()) return {};
    HookConsentFile out;
    out.version = ver->get<std::uint32_t>();
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        if (!it.value().is_string()) return {};
        auto d = decision_from_stored(it.value().get<std::string>());
        if (!d) return {};
        out.entries[it.key()] = *d;
    }
    return out;
}

std::optional<HookDecision> consent_in(const HookConsentFile& file, std::string_view rel_path, std::string_view hash) {
    if (auto it = file.entries.find(wildcard_key(rel_path));
        it != file.entries.end() && it->second == HookDecision::Deny) {
        return HookDecision::Deny;
    }
    if (auto it = file.entries.find(hash_key(rel_path, hash)); it != file.entries.end()) return it->second;
    return std::nullopt;
}

namespace {

// Whether git knows the entry at all: tracked by the repository, by the repository that
// holds .vorn (a submodule), or .vorn being a gitlink itself.
Task<bool> consent_file_from_git_impl(Runtime& rt, fs::path repo) {
    GitArgs outer = {"ls-files", "--stage", "--", ".vorn", std::string(kHookConsentFile)};
    auto listed = co_await run_git_output(rt, repo, std::move(outer));
    if (!listed) co_return true;
    if (listed->success) {
        for (const auto& line : split_lines_keep_ends(listed->stdout)) {
            // "<mode> <object> <stage>\t<path>": a gitlink or the file itself.
            if (line.starts_with("160000 ") || line.find("\t" + std::string(kHookConsentFile)) != std::string::npos)
                co_return true;
        }
    } else if (listed->stderr.find("not a git repository") == std::string::npos) {
        co_return true;  // cannot tell: treat it as shipped
    }
    GitArgs inner = {"ls-files", "--", std::string(fs::path(kHookConsentFile).filename())};
    auto held = co_await run_git_output(rt, repo / ".vorn", std::move(inner));
    if (!held) co_return true;
    if (held->success) co_return !held->stdout.empty();
    co_return held->stderr.find("not a git repository") == std::string::npos;
}

}  // namespace

Task<bool> consent_file_from_git(Runtime& rt, fs::path repo) {
    const fs::path file = repo / kHookConsentFile;
    if (!is_plain_dir(repo / ".vorn") || !is_plain_file(file)) co_return true;
    const bool shipped = co_await consent_file_from_git_impl(rt, repo);
    if (shipped) log::warn(kHooksLog, "hook consent file {} is known to git; its decisions are ignored", file.string());
    co_return shipped;
}

Task<bool> consent_file_is_local(Runtime& rt, fs::path repo) {
    if (!is_plain_dir(repo / ".vorn") || !is_plain_file(repo / kHookConsentFile)) co_return false;
    auto bytes = read_file_bytes(repo / kHookConsentFile, kLinkStateLimit);
    if (!bytes) co_return false;
    if (!written_here(repo, *bytes)) {
        log::warn(
            kHooksLog,
            "hook consent file {} was not written by this program on the user's answer; its decisions are ignored",
            (repo / kHookConsentFile).string());
        co_return false;
    }
    const bool shipped = co_await consent_file_from_git(rt, repo);
    co_return !shipped;
}

Task<std::optional<HookDecision>> lookup_consent(Runtime& rt, fs::path repo, std::string rel_path, std::string hash) {
    const bool local = co_await consent_file_is_local(rt, repo);
    if (!local) co_return std::nullopt;
    co_return consent_in(load_hook_consent(repo), rel_path, hash);
}

Result<Unit, std::string> save_hook_consent(const fs::path& repo, std::string_view rel_path, std::string_view hash,
                                            std::string_view decision) {
    auto d = hook_decision_from_command(decision);
    if (!d) return err_text("unknown decision: " + std::string(decision));
    const fs::path consent = repo / kHookConsentFile;
    // One answer at a time per file, so two answers given together are both kept.
    std::lock_guard lk(file_lock(consent));
    if (auto refused = ledger_refusal()) return err_text(*refused);
    // Entries of a file this program did not write never count, so only its denials (which
    // can only hold a script back) are carried over.
    HookConsentFile file;
    if (auto current = read_file_bytes(consent, kLinkStateLimit); current) {
        if (!parse_json_strict(*current)) {
            if (is_plain_file(consent)) return err_text(damaged_note(consent, "it is not valid JSON"));
        } else {
            file = load_hook_consent(repo);
            if (file.version == 0 && is_plain_file(consent))
                return err_text(damaged_note(consent, "it is not a hook consent file"));
            if (!written_here(repo, *current))
                std::erase_if(file.entries, [](const auto& e) { return e.second != HookDecision::Deny; });
        }
    } else if (current.error() != std::errc::no_such_file_or_directory && is_plain_file(consent)) {
        return err_text(damaged_note(consent, current.error().message()));
    }
    if (file.version == 0) file.version = 1;
    // The latest answer for the script holds: a denial takes back every allowed content,
    // an allowance takes back the denial.
    if (*d == HookDecision::Deny) {
        const std::string prefix = std::string(rel_path) + "#";
        std::erase_if(file.entries, [&](const auto& e) { return e.first.starts_with(prefix); });
        file.entries[wildcard_key(rel_path)] = *d;
    } else {
        file.entries.erase(wildcard_key(rel_path));
        file.entries[hash_key(rel_path, hash)] = *d;
    }

    const fs::path dir = repo / ".vorn";
    if (!is_within(repo, dir))
        return err_text("refusing to write hook consent: " + dir.string() + " leads outside the repository");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(ec.message());
    if (!is_within(repo, dir))
        return err_text("refusing to write hook consent: " + dir.string() + " leads outside the repository");

    nlohmann::ordered_json doc;
    doc["version"] = file.version;
    doc["entries"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : file.entries) doc["entries"][k] = hook_decision_stored(v);
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return err_text(e.what());
    }
    if (auto werr = write_file_atomic(consent, text, true)) return err_text(werr.message());
    if (auto lerr = record_written(repo, text))
        return err_text("the answer was written but cannot be remembered as the user's: " + lerr.message());
    return Unit{};
}

Json hook_outcome_json(const HookRunOutcome& o) {
    Json j;
    j["exit_code"] = o.exit_code ? Json(*o.exit_code) : Json(nullptr);
    j["stdout_tail"] = o.stdout_tail;
    j["stderr_tail"] = o.stderr_tail;
    j["timed_out"] = o.timed_out;
    j["log_path"] = o.log_path;
    return j;
}

std::vector<std::string> split_lines_keep_ends(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.emplace_back(text);
            break;
        }
        out.emplace_back(text.substr(0, nl + 1));
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string tail_lines(const std::vector<std::string>& lines, std::size_t n) {
    std::string out;
    const std::size_t start = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = start; i < lines.size(); ++i) out += lines[i];
    return out;
}

Result<HookRunOutcome, std::string> run_hook_script(const fs::path& worktree, const fs::path& repo,
                                                    const HookSpec& spec, std::uint64_t timeout_secs) {
    // A worktree removed meanwhile (its agent gone) is not made again for the script.
    std::error_code dec;
    if (!fs::is_directory(worktree, dec))
        return err_text("worktree " + worktree.string() + " does not exist; the hook was not run");
    const fs::path logs = worktree / ".vorn" / "logs";
    const fs::path log_path = logs / ("post-worktree-setup-" + local_timestamp() + ".log");
    int log_fd = -1;
    if (is_within(worktree, logs)) {
        std::error_code ec;
        fs::create_directories(logs, ec);
        if (is_within(worktree, logs)) {
            // A fresh file: an entry already at that name (a link an agent put there, even a
            // hard one to a file elsewhere) is taken away, never written through.
            ::unlink(log_path.c_str());
            log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
    }

    // The script runs at its own path (it may well look for files beside itself), and only
    // while that file still holds exactly the bytes consented to.
    std::error_code aec;
    const fs::path script = fs::absolute(spec.path, aec);
    auto now = read_file_bytes(script, kHookScriptLimit);
    if (aec || !now || sha256_hex(*now) != spec.hash) {
        if (log_fd >= 0) ::close(log_fd);
        return err_text("hook script " + spec.path.string() + " changed since it was consented to; it was not run");
    }

    ProcessSpec ps;
    if (spec.shell == HookShell::PowerShell) {
        ps.program = resolve_on_path("pwsh") ? "pwsh" : "powershell";
        ps.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
    } else {
        ps.program = "bash";
        ps.args = {script.string()};
    }
    ps.cwd = worktree;
    ps.env = {
        {"VORN_WORKTREE_PATH", worktree.string()}, {"VORN_SOURCE_PATH", repo.string()}, {"VORN_HOOK_VERSION", "1"}};
    const std::uint64_t secs = std::clamp<std::uint64_t>(timeout_secs, 1, kMaxTimeoutSecs);
    ps.time_limit = std::chrono::milliseconds(secs * 1000);
    // The script and everything it starts end with the run, at its limit, and with this
    // program however it ends (killed included): nothing of the repository's runs on after.
    ps.tree_guard = platform::guard_path();

    auto run = run_process(ps);
    if (!run) {
        if (log_fd >= 0) ::close(log_fd);
        return err_text(run.error().message());
    }
    const ProcessOutput& out = *run;
    const std::vector<std::string> out_lines = split_lines_keep_ends(utf8_lossy(out.out));
    const std::vector<std::string> err_lines = split_lines_keep_ends(utf8_lossy(out.err));
    if (log_fd >= 0) {
        for (const auto& l : out_lines) write_all(log_fd, l);
        for (const auto& l : err_lines) write_all(log_fd, l);
        ::close(log_fd);
    }

    if (out.stopped) log::info(kHooksLog, "post-worktree-setup in {} ended with the program", worktree.string());
    HookRunOutcome outcome;
    outcome.timed_out = out.timed_out;
    if (!out.timed_out && !out.stopped && out.exit_code) outcome.exit_code = *out.exit_code;
    outcome.stdout_tail = tail_lines(out_lines, kTailLines);
    outcome.stderr_tail = tail_lines(err_lines, kTailLines);
    outcome.log_path = log_path.string();
    return outcome;
}

}  // namespace vorn

/*
 * Builds the agent object for each kind and works out the argument words its program is started
 * with. kind_args splits the saved or default argument text into words, and each class's
 * start_args then adjusts the list with a resume flag, dropped options or a first instruction. The
 * remaining functions supply what that needs and what agents find around them: preference values,
 * the options an installed program lists, traces of an earlier conversation, skill folders and the
 * texts for worktree files. The preferences file is read afresh on each request, while option
 * lists are kept in a cache guarded by a mutex.
 */
#include "agent/kinds.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <mutex>

#include "agent/bin_resolve.hpp"
#include "agent/kind_traits.hpp"
#include "agent/tui_agent.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "settings/preferences.hpp"
#include "base/shell_words.hpp"
#include "base/text.hpp"
#include "worktree/links.hpp"
#include "worktree/naming.hpp"
#include "base/json_text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The kind's isolation files: its instruction files carry the worktree notice.
std::vector<std::pair<std::string, std::string>> kind_isolation_files(AgentType kind, const fs::path& worktree) {
    const KindTraits& t = kind_traits(kind);
    std::vector<std::pair<std::string, std::string>> out;
    // Unused slots of the array hold an empty name and are skipped, so a kind with one instruction
    // file yields one notice.
    for (std::string_view f : t.instruction_files)
        if (!f.empty()) out.emplace_back(f, worktree_notice(worktree));
    // The settings text does not depend on the kind: a new table row that names a settings file
    // gets this same JSON.
    if (!t.settings_file.empty()) out.emplace_back(t.settings_file, claude_settings_text());
    return out;
}

// The instruction passed to start_args is ignored here, because this kind does not take it on its
// command line.
class ClaudeCodeAgent final : public TuiAgent {
public:
    using TuiAgent::TuiAgent;
    AgentType kind() const override { return AgentType::ClaudeCode; }
    std::vector<std::pair<std::string, std::string>> isolation_files() const override {
        if (!worktree_path()) return {};
        return kind_isolation_files(kind(), *worktree_path());
    }

protected:
    AppResult<std::vector<std::string>> start_args(const std::string&) const override {
        TRY(auto list, kind_args(kind(), extra_args()));
        if (resumed()) {
            // "--continue" with nothing to continue ends the program at once: an agent
            // stopped before its first message starts afresh in the same folder.
            const auto folder = worktree_path() ? worktree_path() : workspace_path();
            // Under WSL, or when no folder is known, the check is skipped and the flag is passed
            // as it is. Only a known folder without a transcript leads to a fresh start.
            if (wsl() || !folder || claude_conversation_exists(*folder)) {
                with_resume_flag(list, kind_traits(kind()).resume_flag);
            } else {
                log::info("vorn_lib::agent", "No conversation to continue in {}; agent {} starts afresh",
                          folder->string(), id());
            }
        }
        return list;
    }
};

class CodexAgent final : public TuiAgent {
public:
    using TuiAgent::TuiAgent;
    AgentType kind() const override { return AgentType::Codex; }
    std::vector<std::pair<std::string, std::string>> isolation_files() const override {
        if (!worktree_path()) return {};
        return kind_isolation_files(kind(), *worktree_path());
    }
    void set_spawn_flags(std::map<std::string, std::string> flags) override {
        // No flag is known yet: every key is reported and none is kept.
        for (const auto& [key, value] : flags) {
            (void)value;
            log::warn("vorn_lib::agent::codex", "CodexAgent: unknown spawn flag '{}' ignored", key);
        }
        spawn_flags_.clear();
    }

protected:
    // Words the user saved are passed on unchanged; only the built-in defaults are filtered. The
    // instruction comes last, since everything after "--" is read as plain text.
    AppResult<std::vector<std::string>> start_args(const std::string& prompt) const override {
        TRY(auto list, kind_args(kind(), extra_args()));
        // Codex's options change between versions: defaults it does not list are left out.
        if (!extra_args()) list = drop_unlisted_options(std::move(list), listed_options());
        // A resumed conversation already has its instruction, and an empty one would leave a bare
        // "--" and an empty word. A prompt "-v is broken" ends the list as "--", "-v is broken".
        if (!resumed() && !prompt.empty()) {
            // After "--" so an instruction that starts with "-" is not read as an option.
            list.push_back("--");
            list.push_back(prompt);
        }
        return list;
    }

private:
    std::map<std::string, std::string> spawn_flags_;
};

class KimiAgent final : public TuiAgent {
public:
    using TuiAgent::TuiAgent;
    AgentType kind() const override { return AgentType::KimiCode; }
    std::vector<std::pair<std::string, std::string>> isolation_files() const override {
        if (!worktree_path()) return {};
        return kind_isolation_files(kind(), *worktree_path());
    }

protected:
    AppResult<std::vector<std::string>> start_args(const std::string&) const override {
        TRY(auto list, kind_args(kind(), extra_args()));
        // The flag is added without looking for an earlier conversation on disk, unlike
        // ClaudeCodeAgent.
        if (resumed()) with_resume_flag(list, kind_traits(kind()).resume_flag);
        return list;
    }
};

// preferences.json as JSON; absent when there is no readable file, discarded when corrupt.
std::optional<nlohmann::json> preferences_file() {
    auto dir = app_data_dir();
    if (!dir.ok()) return std::nullopt;
    const fs::path file = *dir / kPreferencesFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto bytes = read_file_bytes(file);
    if (!bytes.ok()) return std::nullopt;
    // Corrupt text comes back as a discarded value rather than as nullopt. Callers must test
    // is_discarded() before they look up keys; default_agent_type_from_prefs also uses the
    // difference to log the corruption.
    return parse_json_bounded<nlohmann::json>(*bytes);
}

}  // namespace

std::string_view kind_program(AgentType kind) { return kind_traits(kind).program; }
std::string_view default_extra_args(AgentType kind) { return kind_traits(kind).default_args; }
std::string_view skills_folder_name(AgentType kind) { return kind_traits(kind).skills_folder; }

std::shared_ptr<Agent> create_agent_with_id(AgentType kind, std::string id, std::string name) {
    switch (kind) {
        case AgentType::ClaudeCode: return std::make_shared<ClaudeCodeAgent>(std::move(id), std::move(name));
        case AgentType::Codex: return std::make_shared<CodexAgent>(std::move(id), std::move(name));
        // KimiCode leaves the switch for the return below. A new kind needs its own case here, or
        // it is built as a KimiAgent.
        case AgentType::KimiCode: break;
    }
    return std::make_shared<KimiAgent>(std::move(id), std::move(name));
}

std::shared_ptr<Agent> create_agent(AgentType kind, std::string name) {
    return create_agent_with_id(kind, new_uuid_v4(), std::move(name));
}

std::optional<std::string> agent_extra_args_pref(AgentType kind) {
    auto prefs = preferences_file();
    if (!prefs || prefs->is_discarded() || !prefs->is_object()) return std::nullopt;
    auto all = prefs->find("agentExtraArgs");
    if (all == prefs->end() || !all->is_object()) return std::nullopt;
    auto it = all->find(agent_type_name(kind));
    if (it == all->end() || !it->is_string()) return std::nullopt;
    // A stored empty string is returned as such and is not the same as nullopt: kind_args turns it
    // into no words at all, while nullopt makes it use the kind's defaults.
    return it->get<std::string>();
}

AgentType default_agent_type_from_prefs() {
    auto prefs = preferences_file();
    if (!prefs) return AgentType::ClaudeCode;
    if (prefs->is_discarded()) {
        log::warn("vorn_lib::commands",
                  "default_agent_type_from_prefs: preferences.json is corrupt, falling back to ClaudeCode");
        return AgentType::ClaudeCode;
    }
    if (!prefs->is_object()) return AgentType::ClaudeCode;
    auto defaults = prefs->find("agentDefaults");
    if (defaults == prefs->end() || !defaults->is_object()) return AgentType::ClaudeCode;
    auto it = defaults->find("agentType");
    if (it == defaults->end() || !it->is_string()) return AgentType::ClaudeCode;
    // The stored text may be a name, a program or an alias; one that matches no kind falls back
    // like a missing value.
    return parse_agent_type(it->get<std::string>()).value_or(AgentType::ClaudeCode);
}

AppResult<std::vector<std::string>> kind_args(AgentType kind, const std::optional<std::string>& extra_args) {
    const std::string text = extra_args ? *extra_args : std::string(default_extra_args(kind));
    if (text.empty()) return std::vector<std::string>{};
    auto words = split_shell_words(text);
    if (!words)
        return Err{err::SpawnFailed(fmt::format(
            "Couldn't parse {} extra args (unclosed quote or trailing backslash): {}", kind_program(kind), text))};
    return std::move(*words);
}

std::set<std::string> options_in_help(std::string_view help) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < help.size()) {
        // The last line may lack a newline; find then gives npos, which is clamped to the end of
        // the text. The next start lies past the end and the loop stops.
        const std::size_t nl = std::min(help.find('\n', start), help.size());
        auto t = trim_whitespace(help.substr(start, nl - start));
        start = nl + 1;
        // "-s, --sandbox <MODE>" or "--no-alt-screen": the options a line starts with.
        if (t.size() > 4 && t[0] == '-' && t[1] != '-' && t[2] == ',') t = trim_whitespace(t.substr(3));
        // Usage lines, wrapped descriptions and lines with only a short option such as "-h" end
        // here.
        if (!t.starts_with("--")) continue;
        std::size_t e = 2;
        while (e < t.size() && (std::isalnum(static_cast<unsigned char>(t[e])) || t[e] == '-')) ++e;
        // The name stops at the first character that is no letter, digit or dash: "--sandbox
        // <MODE>" gives "--sandbox" and "--color=WHEN" gives "--color". A bare "--" has no name
        // and is not recorded.
        if (e > 2) out.emplace(t.substr(0, e));
    }
    return out;
}

std::vector<std::string> drop_unlisted_options(std::vector<std::string> words, const std::set<std::string>& listed) {
    // A help text that lists nothing cannot tell what the program accepts.
    if (listed.empty()) return words;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Only long options are judged, by the part before "=". Short options and plain words are
        // kept because `listed` says nothing about them.
        if (w.starts_with("--") && !listed.contains(w.substr(0, w.find('=')))) {
            // A next word without a leading "-" is taken as the dropped option's value and goes
            // too. With only "--keep" listed, "--old x --keep" becomes "--keep"; "--old=x" carries
            // its own value, so the word after it stays.
            if (w.find('=') == std::string::npos && i + 1 < words.size() && !words[i + 1].starts_with("-")) ++i;
            continue;
        }
        out.push_back(w);
    }
    return out;
}

// The cache key is the resolved path, and an entry counts only while the file's modification time
// and size both match. `program` is taken by value because the coroutine still needs it after it
// has been suspended.
Task<std::set<std::string>> installed_program_options(Runtime& rt, std::string program) {
    struct Seen {
        fs::file_time_type mtime;
        std::uintmax_t size = 0;
        std::set<std::string> options;
    };
    static std::mutex m;
    static std::map<std::string, Seen> seen;
    const auto path = resolve_executable(program);
    if (!path) co_return std::set<std::string>{};
    // Resolved through links: an update replaces the file a package manager's link names.
    std::error_code ec;
    const fs::path real = fs::canonical(*path, ec);
    const fs::path key = ec ? fs::path(*path) : real;
    const auto mtime = fs::last_write_time(key, ec);
    const auto size = fs::file_size(key, ec);
    {
        // The lock covers the lookup only and is released before the co_await, since the coroutine
        // may resume on another thread. Two callers that both miss each run the program, and the
        // later result stays.
        std::lock_guard lk(m);
        if (auto it = seen.find(key.string()); it != seen.end() && it->second.mtime == mtime && it->second.size == size)
            co_return it->second.options;
    }
    ProcessSpec spec;
    spec.program = *path;
    spec.args = {"--help"};
    spec.time_limit = std::chrono::seconds(15);
    spec.tree_guard = platform::guard_path();
    auto run = co_await run_process_async(rt.blocking(), std::move(spec));
    std::set<std::string> options;
    if (run.ok() && run->success()) options = options_in_help(run->out);
    // An empty result is not remembered, so the next call tries again. drop_unlisted_options keeps
    // all words when it gets an empty set.
    if (options.empty()) {
        log::warn("vorn_lib::agent", "{} --help listed no options; its default arguments are used unchecked", program);
        co_return options;
    }
    std::lock_guard lk(m);
    // The time and size were taken before the run: if the file is replaced meanwhile, the stored
    // entry no longer matches and the next call asks again.
    seen[key.string()] = Seen{mtime, size, options};
    co_return options;
}

void with_resume_flag(std::vector<std::string>& args, std::string_view flag) {
    // The "=" keeps longer names apart: for "--continue", "--continue=x" is dropped but
    // "--continue-all" stays. `flag` must not point into `args`, whose words move during the
    // erase.
    const std::string with_value = std::string(flag) + "=";
    std::erase_if(args, [&](const std::string& w) { return w == flag || w.starts_with(with_value); });
    args.emplace_back(flag);
}

std::string claude_project_folder_name(std::string_view folder) {
    std::string out;
    out.reserve(folder.size());
    for (std::size_t i = 0; i < folder.size();) {
        const auto c = static_cast<unsigned char>(folder[i]);
        // The lead byte gives the length of a UTF-8 character; a stray continuation byte counts as
        // one. "/home/a_b" becomes "-home-a-b", a two-byte letter becomes one dash and a four-byte
        // character two.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (len == 1 && std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            // One dash per UTF-16 unit, as the program counts them.
            out += len == 4 ? "--" : "-";
        }
        i += len;
    }
    return out;
}

bool claude_conversation_exists(const fs::path& folder) {
    fs::path config;
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) {
        config = dir;
    } else if (auto home = home_dir()) {
        config = *home / ".claude";
    } else {
        return false;
    }
    const fs::path projects = config / "projects";
    std::error_code ec;
    // The folder is looked up under its path as given and, when links make that differ, under its
    // resolved path, because the conversation may be filed under either.
    std::vector<std::string> names{claude_project_folder_name(folder.string())};
    if (auto real = fs::canonical(folder, ec); !ec && real != folder)
        names.push_back(claude_project_folder_name(real.string()));
    const auto has_transcript = [&](const fs::path& dir) {
        std::error_code e;
        // A missing or unreadable folder sets the error at once, so the loop does not run and the
        // answer is false.
        for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
            std::error_code e2;
            if (it->path().extension() == ".jsonl" && it->is_regular_file(e2) && it->file_size(e2) > 0) return true;
        }
        return false;
    };
    constexpr std::size_t kLongest = 200;  // longer names are cut and given a hash suffix
    for (const auto& name : names) {
        if (name.size() <= kLongest) {
            if (has_transcript(projects / name)) return true;
            continue;
        }
        // The hash suffix is not computed here; any folder that starts with the same 200
        // characters and holds a transcript counts. The name is plain ASCII by now, so the cut
        // cannot split a character.
        const std::string head = name.substr(0, kLongest);
        for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(head) && has_transcript(it->path())) return true;
    }
    return false;
}

std::set<std::string> read_skills_folder(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // Linked folders are skipped, so the test for a link must come first: is_directory follows
        // links and would accept them.
        if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
        if (!fs::is_regular_file(it->path() / "SKILL.md", e2)) continue;
        const std::string name = it->path().filename().string();
        if (!utf8_valid(name)) continue;
        out.insert(name);
    }
    return out;
}

// The result is the union of the user's and the workspace's skills; a name found in both appears
// once.
std::set<std::string> discover_skills(AgentType kind, const std::optional<fs::path>& workspace) {
    std::set<std::string> out;
    const std::string folder(skills_folder_name(kind));
    if (auto home = home_dir()) out.merge(read_skills_folder(*home / folder / "skills"));
    if (workspace) out.merge(read_skills_folder(*workspace / folder / "skills"));
    return out;
}

std::string worktree_notice(const fs::path& worktree) {
    return fmt::format(
        "IMPORTANT: You are running inside a Vorn git worktree. Your working directory is: {}. Only edit, create, or "
        "delete files within this directory. Do NOT use cd to navigate to parent directories or other worktrees. Do "
        "NOT edit files outside this directory. Use relative paths instead of absolute paths when possible.",
        worktree.string());
}

std::string claude_settings_text() {
    // In this brace form a list made up of pairs that start with a string becomes an object, while
    // the three tool names stay an array. The ordered type keeps the keys as written.
    const nlohmann::ordered_json v = {
        {"permissions", {{"defaultMode", "acceptEdits"}, {"allow", {"Read", "Glob", "Grep"}}}}};
    return v.dump(2);
}

}  // namespace vorn

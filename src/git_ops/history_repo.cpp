#include "git_ops/history_repo.hpp"

#include <array>
#include <cstdlib>

#include "app/log.hpp"
#include "git_ops/git.hpp"

namespace vorn::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorn_lib::git_ops";
constexpr std::array<const char*, 2> kRemoteCandidates = {"main", "master"};
constexpr std::array<const char*, 4> kLocalCandidates = {"main", "master", "trunk", "develop"};

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

Task<bool> verifies(Runtime& rt, const fs::path& repo, std::string ref) {
    GitArgs args = {"rev-parse", "--verify", "-q", std::move(ref)};
    auto r = co_await run_git(rt, repo, std::move(args));
    co_return r.ok();
}

}  // namespace

Task<AppResult<std::string>> default_remote(Runtime& rt, fs::path repo) {
    GitArgs args = {"remote"};
    CO_TRY(std::string out, co_await run_git(rt, repo, std::move(args)));
    const auto lines = lines_of(out);
    for (auto l : lines) {
        if (l == "origin") co_return std::string("origin");
    }
    if (lines.empty()) co_return Err{err::NoRemote("No remote configured for this repository")};
    co_return std::string(lines.front());
}

Task<std::string> default_branch(Runtime& rt, fs::path repo) {
    auto remote = co_await default_remote(rt, repo);
    if (remote) {
        const std::string& r = remote.value();
        GitArgs args = {"symbolic-ref", "refs/remotes/" + r + "/HEAD"};
        auto head = co_await run_git(rt, repo, std::move(args));
        const std::string prefix = "refs/remotes/" + r + "/";
        if (head && head->starts_with(prefix) && head->size() > prefix.size()) co_return head->substr(prefix.size());
        for (const char* name : kRemoteCandidates) {
            if (co_await verifies(rt, repo, r + "/" + name)) co_return std::string(name);
        }
        co_return std::string("main");
    }
    for (const char* name : kLocalCandidates) {
        if (co_await verifies(rt, repo, std::string("refs/heads/") + name)) co_return std::string(name);
    }
    co_return std::string("main");
}

AppResult<Unit> validate_commit_hash(std::string_view hash) {
    bool ok = hash.size() >= 4 && hash.size() <= 40;
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) ok = false;
    }
    if (!ok) return Err{err::InvalidPath("Invalid commit hash: " + std::string(hash))};
    return Unit{};
}

AppResult<Unit> validate_branch_name(std::string_view name) {
    auto bad = [&] { return Err{err::InvalidPath("Invalid branch name: " + std::string(name))}; };
    if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' || name.back() == '.') {
        return bad();
    }
    if (name.ends_with(".lock") || name == "@") return bad();
    for (std::string_view seq : {"..", "@{", "//", "/."}) {
        if (name.find(seq) != std::string_view::npos) return bad();
    }
    if (name.front() == '.') return bad();
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' ||
            c == '[' || c == '\\') {
            return bad();
        }
    }
    return Unit{};
}

Task<bool> fetch_quietly(Runtime& rt, fs::path repo, std::chrono::milliseconds limit) {
    GitRawOptions options;
    options.time_limit = limit;
    options.env = {
        {"GIT_TERMINAL_PROMPT", "0"},
        // Set but empty: git then neither runs core.askPass nor SSH_ASKPASS.
        {"GIT_ASKPASS", ""},
        {"SSH_ASKPASS", ""},
        {"SSH_ASKPASS_REQUIRE", "never"},
        {"GCM_INTERACTIVE", "never"},
    };
    // A user's own ssh command is kept (the time limit still bounds it).
    if (!std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH")) {
        options.env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    }
    GitArgs args = {"fetch", "--quiet"};
    auto out = co_await run_git_raw(rt, repo, std::move(args), std::move(options));
    if (!out) co_return false;
    if (out->timed_out) {
        log::warn(kTarget, "git fetch in {} stopped after {}s", repo.string(),
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        co_return false;
    }
    co_return out->success();
}

}  // namespace vorn::history

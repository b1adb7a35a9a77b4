/*
 * Answers what a repository's default branch is and whether HEAD resolves in a folder, and turns a
 * folder into a repository with one empty commit. A WSL path is parsed first, and its distribution
 * goes along with each git run. The HEAD check inside WSL runs git in a detached task that reports
 * over a shared channel, while the caller waits on that channel and a timer. Making a repository
 * is a strict chain in which each step uses the result of the one before, and the first failure
 * ends it with an error.
 */
#include "commands/git_repo.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "base/args.hpp"
#include "commands/commands.hpp"
#include "git_ops/git.hpp"
#include "git_ops/repo.hpp"
#include "wsl/path.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

// Serves as both the wait limit and the number in the error text, so the two agree.
constexpr int kWslTimeoutSecs = 15;
constexpr std::string_view kInitEmail = "vorn@localhost";

using BoolChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// May still be running after its caller gave up, so it owns the folder, the parsed path and a
// share of the channel; only the runtime is borrowed and must outlive it.
Task<void> report_head(Runtime& rt, std::shared_ptr<BoolChannel> ch, fs::path folder, WslPath wsl) {
    GitArgs args = {"rev-parse", "HEAD"};
    auto r = co_await run_git_in(rt, std::move(folder), std::move(args), std::move(wsl));
    // Never blocks: the channel has one slot, which holds the single answer even when nobody is
    // receiving any more.
    ch->try_send(boost::system::error_code{}, r.ok());
}

// rev-parse HEAD inside a distribution that may not answer: none when it took too long.
Task<std::optional<bool>> head_resolves_within(Runtime& rt, fs::path folder, WslPath wsl, std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ch = std::make_shared<BoolChannel>(rt.executor(), 1);
    // Detached, so a git run that hangs cannot hold up the caller; running out of time ends the
    // wait, not the git run.
    spawn_detached(rt.executor(), report_head(rt, ch, std::move(folder), std::move(wsl)));
    asio::steady_timer timer(rt.executor(), limit);
    auto receive = ch->async_receive(asio::use_awaitable);
    auto expire = timer.async_wait(asio::use_awaitable);
    // The first of the two to finish decides: index 0 is the received answer, index 1 the expired
    // timer.
    auto which = co_await (std::move(receive) || std::move(expire));
    if (which.index() == 0) co_return std::get<0>(which);
    co_return std::nullopt;
}

}  // namespace

Task<CommandResult> get_default_branch(Context& ctx, Args a) {
    CO_TRY(std::string path, (a.get<std::string>("workspacePath")));
    std::string branch = co_await default_branch(ctx.runtime, path);
    co_return Json(branch);
}

// Answers false both for a folder outside a repository and for a repository without a commit,
// since HEAD resolves in neither.
Task<CommandResult> check_git_repo(Context& ctx, Args a) {
    CO_TRY(std::string path, (a.get<std::string>("path")));
    if (is_wsl_path(path)) {
        auto wsl = parse_wsl_path(path);
        // A WSL path that cannot be parsed is simply not a repository here, whereas init_git_repo
        // answers it with an error.
        if (!wsl) co_return Json(false);
        const std::string distro = wsl->distro;
        auto answered = co_await head_resolves_within(ctx.runtime, path, *wsl, std::chrono::seconds(kWslTimeoutSecs));
        if (!answered) {
            co_return err_text(fmt::format(
                "WSL distro '{}' did not respond within {}s (distro may be wedged; try `wsl --shutdown` and retry)",
                distro, kWslTimeoutSecs));
        }
        co_return Json(*answered);
    }
    GitArgs head = {"rev-parse", "HEAD"};
    auto r = co_await run_git_in(ctx.runtime, path, std::move(head), std::nullopt);
    co_return Json(r.ok());
}

Task<CommandResult> init_git_repo(Context& ctx, Args a) {
    CO_TRY(std::string path, (a.get<std::string>("path")));
    std::optional<WslPath> wsl;
    if (is_wsl_path(path)) {
        auto parsed = parse_wsl_path(path);
        if (!parsed) co_return boundary(parsed.error());
        wsl = *parsed;
    }
    // Running init in an existing repository keeps what is there, so no check is needed before it.
    GitArgs init = {"init"};
    auto made = co_await run_git_in(ctx.runtime, path, std::move(init), wsl);
    if (!made) co_return err_text("git init failed: " + made.error().to_string());
    // A repository that already has a commit is left as it is: its history and index are the
    // user's.
    GitArgs has_head = {"rev-parse", "-q", "--verify", "HEAD^{commit}"};
    auto head = co_await run_git_in(ctx.runtime, path, std::move(has_head), wsl);
    if (head && !head->empty()) co_return Json(nullptr);
    // The one empty commit is made from the empty tree, not from the index: files the user
    // staged stay staged, and none of them goes into it.
    GitArgs empty_tree = {"hash-object", "-t", "tree", "-w", "/dev/null"};
    auto tree = co_await run_git_in(ctx.runtime, path, std::move(empty_tree), wsl);
    if (!tree) co_return err_text("Initial commit failed: " + tree.error().to_string());
    // The identity is given on the command line, so this works where the user has configured none.
    // commit-tree gets no parent, which makes a root commit, and it moves no branch by itself.
    GitArgs commit = {"-c", "user.name=Vorn", "-c", "user.email=" + std::string(kInitEmail), "commit-tree", *tree,
                      "-m", "Initial commit"};
    auto committed = co_await run_git_in(ctx.runtime, path, std::move(commit), wsl);
    if (!committed) co_return err_text("Initial commit failed: " + committed.error().to_string());
    // HEAD's branch must still be unborn: a commit made meanwhile is never replaced.
    GitArgs set_branch = {"update-ref", "-m", "commit (initial): Initial commit", "HEAD", *committed, ""};
    // Updating HEAD creates the branch it names. If this fails, the new tree and commit remain as
    // objects that no branch points to.
    auto set = co_await run_git_in(ctx.runtime, path, std::move(set_branch), wsl);
    if (!set) co_return err_text("Initial commit failed: " + set.error().to_string());
    co_return Json(nullptr);
}

}  // namespace vorn::commands

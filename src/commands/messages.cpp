/*
 * Produces commit and merge messages for an agent's worktree, either straight from git's log or
 * through a text-generating agent. The direct way counts the commits ahead of the source branch
 * and answers the message itself. The generating commands fill a request from a copy of the agent,
 * add the prompt builder and event types, start the work and answer null at once. For a commit
 * message, the background task first builds an index of the chosen files, so the diff shows what
 * would be committed.
 */
#include "commands/messages.hpp"

#include <charconv>

#include "agent/generate.hpp"
#include "base/args.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/git_actions.hpp"
#include "git_ops/git.hpp"
#include "git_ops/merge_support.hpp"
#include "git_ops/worktree_ops.hpp"
#include "platform/process.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

// Expands to several statements so that `decl` lands in the caller's scope; it therefore cannot be
// the body of an unbraced if. The line number keeps the helper names apart, which allows one use
// per line. A failed argument ends the coroutine with its error text.
#define MSG_ARG(decl, expr)                                                                                  \
    auto VORN_CAT(arg_r_, __LINE__) = (expr);                                                                \
    if (!VORN_CAT(arg_r_, __LINE__).ok()) co_return err_text(std::move(VORN_CAT(arg_r_, __LINE__)).error()); \
    decl = std::move(VORN_CAT(arg_r_, __LINE__)).value()

// Each part is cut on its own, so a huge diff cannot crowd out the stats that tell which files
// changed.
std::string closing(const std::string& stats, const std::string& diff) {
    return "\n\nDiff stats:\n" + cut_chars(stats, kPromptDiffChars) + "\n\nDiff:\n" + cut_chars(diff, kPromptDiffChars);
}

// git's raw outcome in the worktree: a non-zero exit is told apart from a failure to start.
Task<AppResult<ProcessOutput>> plain_git(Runtime& rt, const fs::path& dir, GitArgs args) {
    co_return co_await run_git_raw(rt, dir, std::move(args));
}

}  // namespace

std::string commit_message_prompt(const std::string& stats, const std::string& diff) {
    return "Generate a concise git commit message for these changes.\n"
           "Rules:\n"
           "- First line: imperative mood summary, max 72 characters\n"
           "- Then a blank line\n"
           "- Then 1-3 bullet points describing key changes (use - prefix)\n"
           "- No quotes, backticks, or markdown formatting around the message\n"
           "- No lead-in like \"Here's a commit message\" \xE2\x80\x94 output ONLY the message" +
           closing(stats, diff);
}

// Unlike the commit prompt, this one asks for a summary of the whole branch and allows up to five
// points.
std::string merge_message_prompt(const std::string& stats, const std::string& diff) {
    return "Generate a concise squash merge commit message summarizing ALL changes in this branch.\n"
           "Rules:\n"
           "- First line: imperative mood summary, max 72 characters\n"
           "- Then a blank line\n"
           "- Then 2-5 bullet points describing the key changes (use - prefix)\n"
           "- No quotes, backticks, or markdown formatting around the message\n"
           "- No lead-in like \"Here's a message\" \xE2\x80\x94 output ONLY the message" +
           closing(stats, diff);
}

// One commit ahead gives that commit's full message. More give a title and the subjects, newest
// first: for agent "fixer" with commits A then B on main, "Merge fixer into main", a blank line,
// "- B" and "- A".
Task<CommandResult> get_merge_message(Context& ctx, Args a) {
    MSG_ARG(auto id, a.get<std::string>("agentId"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text("Agent not found");
    if (!agent->worktree) co_return err_text("Git operations require a workspace agent");
    // An agent without a recorded source branch is measured against "main".
    const std::string source = agent->source_branch.value_or("main");
    const std::string fallback = "Merge " + agent->name + " into " + source;
    // The name becomes part of a git argument, so an implausible one is refused before git runs.
    if (!gitx::plausible_ref_name(source)) co_return err_text("Failed to count commits: invalid branch name " + source);
    const std::string range = source + "..HEAD";

    std::vector<std::string> count_args{"rev-list", "--count", range};
    auto counted = co_await plain_git(ctx.runtime, *agent->worktree, std::move(count_args));
    if (!counted.ok()) co_return err_text("Failed to count commits: " + counted.error().to_string());
    // Git ran but refused, for example because the source branch does not exist; its own error
    // output is passed on.
    if (!counted->success())
        co_return err_text("Failed to count commits: " + std::string(trim_whitespace(utf8_lossy(counted->err))));
    std::uint64_t n = 0;
    {
        const std::string t(trim_whitespace(utf8_lossy(counted->out)));
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole output must be a number. Anything else counts as zero and ends in the "Nothing
        // to merge" answer.
        if (ec != std::errc{} || p != t.data() + t.size()) n = 0;
    }
    if (n == 0) co_return err_text("No commits ahead of source branch. Nothing to merge.");
    if (n == 1) {
        // No range is needed: when exactly one commit is ahead, it is HEAD. %B takes the subject
        // and the body.
        std::vector<std::string> log_args{"log", "-1", "--format=%B"};
        auto one = co_await plain_git(ctx.runtime, *agent->worktree, std::move(log_args));
        if (!one.ok()) co_return err_text("Failed to get commit message: " + one.error().to_string());
        const std::string body(trim_whitespace(utf8_lossy(one->out)));
        co_return Json(body.empty() ? fallback : body);
    }
    std::vector<std::string> log_args{"log", "--format=- %s", range};
    auto many = co_await plain_git(ctx.runtime, *agent->worktree, std::move(log_args));
    if (!many.ok()) co_return err_text("Failed to get commit log: " + many.error().to_string());
    co_return Json(fallback + "\n\n" + std::string(trim_whitespace(utf8_lossy(many->out))));
}

// Fills the fields both generating commands share; the caller must still set the prompt builder,
// the event types and the label. With `against_source` false, git_args stays empty and the caller
// sets it too.
Task<Result<GenerationRequest, std::string>> agent_generation_request(Context& ctx, const std::string& id,
                                                                      bool against_source) {
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text("Agent not found");
    if (!agent->worktree) co_return err_text("Git operations require a workspace agent");
    GenerationRequest req;
    req.agent_id = id;
    req.workdir = *agent->worktree;
    req.agent_type = agent->kind;
    if (against_source) {
        const std::string source = agent->source_branch.value_or("main");
        if (!gitx::plausible_ref_name(source)) co_return err_text("Invalid branch name: " + source);
        // Three dots compare HEAD with the point where the branches parted, so later work on the
        // source branch stays out of the diff. The commit count in get_merge_message uses two
        // dots, which picks the commits only HEAD has.
        req.git_args = {"diff", "--ignore-submodules=none", source + "...HEAD"};
    }
    co_return req;
}

Task<CommandResult> generate_merge_message(Context& ctx, Args a) {
    MSG_ARG(auto id, a.get<std::string>("agentId"));
    CO_TRY(GenerationRequest req, co_await agent_generation_request(ctx, id, true));
    req.build_prompt = merge_message_prompt;
    req.success_type = "MergeMessageGenerated";
    req.failure_type = "MergeMessageFailed";
    req.label = "merge message";
    // Not awaited: null means only that the generation was handed over. The emitter goes along for
    // the outcome.
    start_generation(ctx.runtime, ctx.emitter, std::move(req));
    co_return Json(nullptr);
}

namespace {

// The message is written from exactly what commit_changes would commit: the same paths,
// new files and instruction files included, read as bytes.
Task<void> generate_from_commit_preview(Runtime& rt, Emitter& emitter, GenerationRequest req,
                                        std::vector<std::string> files) {
    auto staged = co_await commit_preview_index(rt, req.workdir, std::move(files));
    if (staged.ok()) {
        req.index = std::move(*staged);
    } else {
        // Having nothing to commit is an ordinary outcome and is not logged; other errors are.
        if (staged.error().kind() != ErrorKind::NothingToCommit)
            log::warn("vorn_lib::commands", "{} generation: {}", req.label, staged.error().to_string());
        req.git_args.clear();  // answered as a failure without running the program
    }
    // Reached on both paths, so a failed preview is answered through the same route as a failed
    // generation.
    co_await generate_text_with_agent(rt, emitter, std::move(req));
}

}  // namespace

Task<CommandResult> generate_commit_message(Context& ctx, Args a) {
    MSG_ARG(auto id, a.get<std::string>("agentId"));
    MSG_ARG(auto files, a.opt<std::vector<std::string>>("files"));
    CO_TRY(GenerationRequest req, co_await agent_generation_request(ctx, id, false));
    // --cached compares an index with HEAD; generate_from_commit_preview puts the preview's index
    // into the request before this runs.
    req.git_args = {"diff", "--ignore-submodules=none", "--cached", "HEAD"};
    req.build_prompt = commit_message_prompt;
    req.success_type = "CommitMessageGenerated";
    req.failure_type = "CommitMessageFailed";
    req.label = "commit message";
    // Building the index happens in the detached task too, so the command does not wait for it.
    // Runtime and emitter are passed by reference and must outlive the task.
    spawn_detached(ctx.runtime.executor(), generate_from_commit_preview(ctx.runtime, ctx.emitter, std::move(req),
                                                                        files.value_or(std::vector<std::string>{})));
    co_return Json(nullptr);
}

}  // namespace vorn::commands

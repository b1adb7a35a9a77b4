/*
 * Handles four hook requests, each starting by pulling its arguments out with CO_TRY, which ends
 * the command with an error when one fails. Describing finds the script under a source folder. The
 * consent pair reads or records an answer keyed by source, relative path and hash. Execution takes
 * none of these from an earlier call: it finds the script again and checks the recorded answer
 * before running anything.
 */
#include "commands/worktree.hpp"

#include "base/args.hpp"
#include "settings/preferences.hpp"
#include "worktree/hooks.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

Task<CommandResult> describe_asset_hook(Context&, Args a) {
    CO_TRY(std::string source, (a.get<std::string>("sourcePath")));
    auto spec = find_hook_script(source);
    // Having no hook is a normal answer here, sent as null; execute_asset_hook treats the same
    // case as an error.
    if (!spec) co_return Json(nullptr);
    co_return hook_spec_json(*spec);
}

Task<CommandResult> lookup_hook_consent(Context& ctx, Args a) {
    CO_TRY(std::string source, a.get<std::string>("sourcePath"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    CO_TRY(std::string hash, a.get<std::string>("hash"));
    auto decision = co_await lookup_consent(ctx.runtime, source, rel, hash);
    if (!decision) co_return Json(nullptr);
    co_return Json(std::string(hook_decision_command(*decision)));
}

Task<CommandResult> save_hook_consent(Context& ctx, Args a) {
    CO_TRY(std::string source, a.get<std::string>("sourcePath"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    CO_TRY(std::string hash, a.get<std::string>("hash"));
    CO_TRY(std::string decision, a.get<std::string>("decision"));
    // Lookups ignore a consent file the repository ships (or a link): an answer written into
    // it would never count, and would change the repository's own file.
    const fs::path file = fs::path(source) / kHookConsentFile;
    std::error_code ec;
    // The link itself is examined, so even a dangling link counts as present and goes through the
    // git check.
    const bool present = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
    if (present) {
        const bool shipped = co_await consent_file_from_git(ctx.runtime, source);
        if (shipped)
            co_return err_text("refusing to record hook consent: " + file.string() +
                               " is tracked by git or is not a plain file; remove it from the repository first");
    }
    // The qualification is required: unqualified, the name would find this command instead of the
    // function that writes the answer.
    CO_TRY(Unit saved, vorn::save_hook_consent(source, rel, hash, decision));
    (void)saved;
    co_return Json(nullptr);
}

Task<CommandResult> execute_asset_hook(Context& ctx, Args a) {
    CO_TRY(std::string source, a.get<std::string>("sourcePath"));
    CO_TRY(std::string worktree, a.get<std::string>("worktreePath"));
    auto spec = find_hook_script(source);
    if (!spec) co_return err_text("no bootstrap hook found");
    if (read_bool_pref("disableAllHooks", false))
        co_return err_text("hooks are globally disabled via disableAllHooks preference");
    // Uses the hash of the script just found, so consent given for other contents does not carry
    // over by itself.
    auto decision = co_await lookup_consent(ctx.runtime, source, spec->rel_path, spec->hash);
    if (!decision) {
        co_return err_text(
            "no consent decision on record for this script hash — caller must save consent before executing");
    }
    if (*decision == HookDecision::Deny) co_return err_text("user previously denied this hook for this project");
    const std::uint64_t timeout = asset_hook_timeout_secs();
    // The run blocks for up to its time limit: it goes to the blocking pool.
    auto job = [worktree = fs::path(worktree), source = fs::path(source), spec = std::move(*spec), timeout] {
        // The job owns its paths and script description; the description is moved in only after
        // the consent lookup has used it.
        return run_hook_script(worktree, source, spec, timeout);
    };
    auto outcome = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    if (!outcome) co_return err_text(outcome.error());
    co_return hook_outcome_json(*outcome);
}

}  // namespace vorn::commands

#pragma once
// The repository's worktree-setup hook: finding it, fingerprinting it, the user's consent
// decisions keyed by the script's exact content, and running it under a time limit.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "base/result.hpp"

namespace vorn {

enum class HookShell { Bash, PowerShell };
std::string_view hook_shell_name(HookShell shell);

struct HookSpec {
    std::filesystem::path path;
    std::string rel_path;
    std::string hash;  // SHA-256 of the bytes, lowercase hex
    std::uint64_t size = 0;
    HookShell shell = HookShell::Bash;
    std::string contents;  // the bytes as lenient UTF-8
};
// path, rel_path, hash, size, shell, contents.
Json hook_spec_json(const HookSpec& spec);

enum class HookDecision { AllowOnce, AllowAlways, Deny };
// "AllowOnce"... as stored; "allow_once"... as the commands speak.
std::string_view hook_decision_stored(HookDecision d);
std::string_view hook_decision_command(HookDecision d);
std::optional<HookDecision> hook_decision_from_command(std::string_view text);

struct HookConsentFile {
    std::uint32_t version = 0;
    std::map<std::string, HookDecision> entries;
};

inline constexpr std::string_view kHookConsentFile = ".vorn/hook-consent.local.json";

std::optional<HookSpec> find_hook_script(const std::filesystem::path& repo);
// Never fails: anything wrong reads as version 0 without entries.
HookConsentFile load_hook_consent(const std::filesystem::path& repo);
// The decision the file holds for this script: a wildcard denial first, then the hash key.
// Saving keeps only the latest answer per script, so the two never disagree.
std::optional<HookDecision> consent_in(const HookConsentFile& file, std::string_view rel_path, std::string_view hash);
// Whether the consent file is missing, no plain file in a plain .vorn folder, or known to
// git in any way (tracked, in a submodule, .vorn a gitlink).
Task<bool> consent_file_from_git(Runtime& rt, std::filesystem::path repo);
// A consent file counts only when this program wrote exactly its bytes on the user's answer
// (recorded per user, outside the repository) and git did not bring it.
Task<bool> consent_file_is_local(Runtime& rt, std::filesystem::path repo);
Task<std::optional<HookDecision>> lookup_consent(Runtime& rt, std::filesystem::path repo, std::string rel_path,
                                                 std::string hash);
// The decision text as the commands give it; "unknown decision: {}" before any file is touched.
// Entries of a file this program did not write are dropped, never carried over.
Result<Unit, std::string> save_hook_consent(const std::filesystem::path& repo, std::string_view rel_path,
                                            std::string_view hash, std::string_view decision);

struct HookRunOutcome {
    std::optional<std::int32_t> exit_code;
    std::string stdout_tail;
    std::string stderr_tail;
    bool timed_out = false;
    std::string log_path;
};
Json hook_outcome_json(const HookRunOutcome& o);

// Lines of a stream, each with its own line end; a last partial line kept as it is.
std::vector<std::string> split_lines_keep_ends(std::string_view text);
// The last `n` lines, joined.
std::string tail_lines(const std::vector<std::string>& lines, std::size_t n);

// Blocks until the hook ends or its time limit passes (0 counts as 1 s); the time limit
// ends the script and every process it started, as the ending of this program does. Runs the script at spec.path,
// refusing when that file no longer holds the bytes of spec.hash. Error: the system's text.
Result<HookRunOutcome, std::string> run_hook_script(const std::filesystem::path& worktree,
                                                    const std::filesystem::path& repo, const HookSpec& spec,
                                                    std::uint64_t timeout_secs);

}  // namespace vorn

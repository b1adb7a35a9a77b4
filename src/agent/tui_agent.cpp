/*
 * Runs an agent's program in a pseudo-terminal: builds the command for the host or a WSL
 * distribution, starts it, passes input on, reports its state and stops it. spawn comes first in
 * use, as it records the workspace, runtime and start time that info and stop rely on. Input goes
 * through a sender inside pty_, which writers copy and stop closes, both under input_m_. The size
 * from set_pty_size is used at the next spawn, while resize acts on the terminal itself.
 */
#include "agent/tui_agent.hpp"

#include "agent/analyzer.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "wsl/wsl.hpp"

namespace vorn {

namespace fs = std::filesystem;

TuiAgent::TuiAgent(std::string id, std::string name)
    : id_(std::move(id)), name_(std::move(name)), started_at_(std::chrono::system_clock::now()) {}

// Builds a snapshot of the current fields. A path that is not set leaves its field in the owner at
// the default.
PtyOwner TuiAgent::pty_owner(AgentType kind) const {
    PtyOwner o;
    o.id = id_;
    o.name = name_;
    if (workspace_path_) o.workspace_path = workspace_path_->string();
    if (worktree_path_) o.worktree_path = worktree_path_->string();
    o.started_at = started_at_;
    o.cols = cols_;
    o.rows = rows_;
    o.agent_type = kind;
    return o;
}

AgentCommand TuiAgent::build_spawn_command(std::string_view program, std::vector<std::string> args,
                                           const std::optional<fs::path>& workspace) const {
    std::error_code ec;
    const auto fallback_dir = [&]() -> std::string {
        if (auto home = home_dir()) return home->string();
        return fs::temp_directory_path(ec).string();
    };
    if (!wsl_) {
        std::string cwd;
        // The worktree goes before the workspace, so an agent with both works in its own checkout;
        // with neither it starts in the home folder, or the temporary one if no home is known.
        if (worktree_path_) {
            cwd = worktree_path_->string();
        } else if (workspace) {
            cwd = workspace->string();
        } else {
            cwd = fallback_dir();
        }
        return AgentCommand{std::string(program), std::move(args), std::move(cwd)};
    }
    std::string linux_folder = wsl_->linux_path;
    if (worktree_path_) {
        // A worktree path that does not parse as a WSL path leaves the distribution's own
        // linux_path in use. The workspace argument plays no part in this branch.
        if (auto parsed = parse_wsl_path(*worktree_path_); parsed.ok()) linux_folder = parsed->linux_path;
    }
    auto wrapped = wsl_wrap_command(std::string(program), args, linux_folder, wsl_->distro);
    // The Linux folder travels inside the wrapped command; the host process that carries it starts
    // in the fallback folder.
    return AgentCommand{std::move(wrapped.program), std::move(wrapped.args), fallback_dir()};
}

Task<AppResult<Unit>> TuiAgent::spawn(std::optional<fs::path> workspace, std::string prompt,
                                      const AgentServices& services) {
    workspace_path_ = workspace;
    runtime_ = &services.runtime;
    started_at_ = std::chrono::system_clock::now();
    const AgentType k = kind();
    // The lookup runs for kinds that ask for it, and is skipped when extra arguments are set or
    // the program will run inside a distribution.
    if (kind_traits(k).checks_default_options && !extra_args_ && !wsl_)
        listed_options_ = co_await installed_program_options(services.runtime, std::string(kind_program(k)));
    // An error in the arguments ends the start here, before a process exists.
    CO_TRY(auto list, start_args(prompt));
    auto command = build_spawn_command(kind_program(k), std::move(list), workspace);

    PtySpawnRequest req;
    req.executor = services.runtime.executor();
    req.emitter = services.emitter;
    req.registry = services.registry;
    // Must follow the assignments at the top, because the owner copies the workspace path and
    // start time.
    req.owner = pty_owner(k);
    req.program = std::move(command.program);
    req.args = std::move(command.args);
    req.cwd = std::move(command.cwd);
    req.output_event = "agent-output";
    req.exit_event = "agent-state-changed";
    req.exit_tx = services.exit_tx;
    // Without skills the analysis can find nothing: no detector, so the reader spares every
    // chunk of output the stripping and the search.
    if (auto skills = discover_skills(k, workspace); !skills.empty()) {
        req.detector = std::make_unique<SkillDetector>(std::move(skills));
    }
    req.answer_cursor_query = resumed_;
    req.is_agent = true;
    req.pid_marker = wsl_.has_value();
    co_return spawn_pty(pty_, std::move(req));
}

Task<AppResult<Unit>> TuiAgent::send_line(std::string text) {
    // A failed write returns its error here, so the newline is not sent after text that did not go
    // through.
    CO_TRY(Unit sent, co_await write_raw(std::move(text)));
    (void)sent;
    co_return co_await write_raw("\n");
}

Task<AppResult<Unit>> TuiAgent::write_raw(std::string bytes) {
    // The lock covers just the copying of the sender. It must not span the co_await: the coroutine
    // may resume on another thread, and a std::mutex has to be unlocked by the thread that locked
    // it.
    InputSender tx;
    {
        std::lock_guard lk(input_m_);
        tx = pty_.input_tx;
    }
    co_return co_await send_input(std::move(tx), std::move(bytes));
}

// The counterpart of write_raw for callers that cannot suspend; the answer of write_input_now is
// passed on unchanged.
std::optional<AppResult<Unit>> TuiAgent::write_raw_now(std::string_view bytes) {
    InputSender tx;
    {
        std::lock_guard lk(input_m_);
        tx = pty_.input_tx;
    }
    return write_input_now(tx, bytes);
}

AppResult<Unit> TuiAgent::resize(std::uint16_t cols, std::uint16_t rows) { return pty_.resize(cols, rows); }

void TuiAgent::set_pty_size(std::uint16_t cols, std::uint16_t rows) {
    // A zero in either dimension discards both, so the stored pair stays usable for the next
    // start.
    if (cols == 0 || rows == 0) return;
    cols_ = cols;
    rows_ = rows;
}

AgentInfo TuiAgent::info() const {
    // The terminal supplies the base record; the branch, commit and merge fields kept by the agent
    // are then laid over it.
    AgentInfo i = pty_.agent_info(pty_owner(kind()));
    i.source_branch = source_branch_;
    i.worktree_branch = worktree_branch_;
    i.git_status = git_status_;
    i.commit_hash = commit_hash_;
    i.pr_url = pr_url_;
    i.pre_merge_hash = pre_merge_hash_;
    if (merge_timestamp_) i.merge_timestamp = static_cast<std::int64_t>(*merge_timestamp_);
    i.post_merge_worktree_hash = post_merge_worktree_hash_;
    return i;
}

std::optional<std::uint32_t> TuiAgent::pid() const { return pty_.child_pid; }

Task<AppResult<Unit>> TuiAgent::stop() {
    // Ending the Linux process first could let its end of output through as a natural end.
    pty_.mark_stopping();
    // runtime_ is set by spawn, so an agent that was not started skips this. Without a known Linux
    // pid, just the host side is ended below.
    if (wsl_ && runtime_) {
        if (auto linux_pid = pty_.wsl_pid()) co_await kill_in_wsl(runtime_->blocking(), wsl_->distro, *linux_pid);
    }
    {
        // Input in flight keeps its own copy of the sender: closing the queue answers it.
        std::lock_guard lk(input_m_);
        pty_.close_input();
    }
    // The block above has released input_m_ by now, so writers are not blocked during the
    // shutdown.
    co_return co_await pty_.shutdown_clean();
}

// Searches for the skills afresh on each call, in the workspace of the last spawn. Unlike spawn,
// it returns a detector even if no skills are found.
std::unique_ptr<EventDetector> TuiAgent::skill_detector() const {
    return std::make_unique<SkillDetector>(discover_skills(kind(), workspace_path_));
}

}  // namespace vorn

#pragma once
// Shared set-up for the diff, file and history tests: git in a fixture repository, a core
// with fake agents, and command bodies awaited from a plain test.
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "base/raw_json.hpp"
#include "state/command.hpp"
#include "support/core_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {

inline void commit_all(const fs::path& repo, const std::string& message) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", message});
}

class ReviewCore : public CoreFixture {
public:
    Context& ctx() { return core().ctx; }
    Runtime& rt() { return core().runtime; }

    std::shared_ptr<FakeAgent> add_agent(const std::string& id, std::optional<fs::path> worktree,
                                         std::optional<fs::path> workspace = std::nullopt,
                                         std::optional<std::string> source = std::nullopt) {
        auto agent = std::make_shared<FakeAgent>(id, "Agent " + id);
        agent->set_worktree_path(std::move(worktree));
        if (workspace) {
            const AgentServices services = agent_services(ctx());
            auto spawn = agent->spawn(workspace, "", services);
            (void)await(rt(), std::move(spawn));
        }
        agent->set_source_branch(std::move(source));
        auto guard = await(rt(), core().state.agents.lock());
        guard->push_back(agent);
        return agent;
    }

    // The arguments as the dispatcher hands them to that body.
    static Args args_for(TaskCommand body, Json args) {
        for (const CommandEntry& e : command_table())
            if (e.task == body) return command_args(e.name, std::move(args));
        return Args("", std::move(args));
    }

    // The answer as the page reads it: an answer written as text is parsed back.
    CommandResult run(TaskCommand body, Json args = Json::object()) {
        CommandResult r = await(rt(), body(ctx(), args_for(body, std::move(args))));
        if (r.ok()) r.value() = expand_raw_json(std::move(r.value()));
        return r;
    }
};

}  // namespace vorn::test

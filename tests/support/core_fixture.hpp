#pragma once
// A whole core (runtime, state, dispatcher) over a temporary home folder.
#include <future>
#include <memory>

#include "app/core.hpp"
#include "base/raw_json.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {

class CoreFixture {
public:
    CoreFixture()
        : home_var_("HOME", home_.path().string()),
          data_var_("XDG_DATA_HOME", (home_.path() / "data").string()),
          config_var_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          core_(std::make_unique<Core>(SessionManager{home_.path() / "data" / "vorn"}, 2)) {}

    Core& core() { return *core_; }
    fs::path data_dir() const { return home_.path() / "data" / "vorn"; }
    const TempDir& home() const { return home_; }

    // Invokes a command the way a transport does and waits for its one answer.
    CommandResult call(const std::string& cmd, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto fut = promise->get_future();
        auto answered = std::make_shared<int>(0);
        // Answers written as text reach the test as the page would read them.
        Request req{cmd, std::move(args), [promise, answered](CommandResult r) {
                        if (r.ok()) r.value() = expand_raw_json(std::move(r.value()));
                        if ((*answered)++ == 0) promise->set_value(std::move(r));
                    }};
        if (!core_->dispatcher.invoke(std::move(req))) return err_text(command_not_found(cmd));
        return fut.get();
    }

private:
    TempDir home_;
    EnvVar home_var_;
    EnvVar data_var_;
    EnvVar config_var_;
    std::unique_ptr<Core> core_;
};

}  // namespace vorn::test

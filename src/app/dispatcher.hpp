#pragma once
// The single entry point of the command interface: finds a command by its exact name,
// runs the inline ones at once and every other one as a detached task.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/command.hpp"

namespace vorn {

using Responder = std::function<void(CommandResult)>;

struct Request {
    std::string cmd;
    Json args;
    Responder respond;
    std::string window = "main";
};

using TaskCommand = Task<CommandResult> (*)(Context& ctx, Json args);
using InlineCommand = CommandResult (*)(Context& ctx, const Json& args);

// Tried first, on the caller's thread, for a command whose common case needs no waiting
// (typing); empty when the task must run.
using FastCommand = std::optional<CommandResult> (*)(Context& ctx, const Json& args);

struct CommandEntry {
    std::string_view name;
    TaskCommand task = nullptr;
    InlineCommand inline_fn = nullptr;
    FastCommand fast = nullptr;
    bool built() const { return task || inline_fn; }
};

inline constexpr std::size_t kCommandCount = 109;
const std::array<CommandEntry, kCommandCount>& command_table();

class Dispatcher {
public:
    explicit Dispatcher(Context& ctx) : ctx_(ctx) {}
    // Returns false when no command of that name is built; the caller then answers
    // "Command {} not found".
    bool invoke(Request req);

private:
    Context& ctx_;
};

std::string command_not_found(std::string_view name);

}  // namespace vorn

#pragma once
// The single entry point of the command interface: finds a command by its exact name,
// runs the inline ones at once and every other one as a detached task.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/args.hpp"
#include "state/command.hpp"

namespace vorn {

using Responder = std::function<void(CommandResult)>;

struct Request {
    std::string cmd;
    Json args;
    Responder respond;
    std::string window = "main";
};

using TaskCommand = Task<CommandResult> (*)(Context& ctx, Args args);
using InlineCommand = CommandResult (*)(Context& ctx, const Args& args);

// Tried first, on the caller's thread, for a command whose common case needs no waiting
// (typing); empty when the task must run.
using FastCommand = std::optional<CommandResult> (*)(Context& ctx, const Args& args);

// The argument keys a command reads, declared in its entry.
class Keys {
public:
    template <class... Names>
    constexpr Keys(Names... names) : names_{std::string_view(names)...}, count_(sizeof...(Names)) {
        static_assert(sizeof...(Names) <= kMax, "a command with more keys needs a larger Keys");
    }
    constexpr std::span<const std::string_view> names() const { return {names_.data(), count_}; }

private:
    static constexpr std::size_t kMax = 16;
    std::array<std::string_view, kMax> names_{};
    std::size_t count_ = 0;
};

// One command: its name, the keys it reads and its body (a task, or run inline).
struct CommandEntry {
    std::string_view name;
    Keys keys;
    TaskCommand task = nullptr;
    InlineCommand inline_fn = nullptr;
    FastCommand fast = nullptr;
};

std::span<const CommandEntry> command_table();
// The arguments as the dispatcher hands them to the command `name`: its declared keys checked.
Args command_args(std::string_view name, Json args);

class Dispatcher {
public:
    explicit Dispatcher(Context& ctx) : ctx_(ctx) {}
    // Returns false when no command has that name; the caller then answers
    // "Command {} not found".
    bool invoke(Request req);

private:
    Context& ctx_;
};

std::string command_not_found(std::string_view name);

}  // namespace vorn

#pragma once
// Command bodies, by area. Each is listed in the dispatcher's table.
#include "state/command.hpp"
#include "error/app_error.hpp"

namespace vorn::commands {

// app.cpp
CommandResult validate_extra_args(Context& ctx, const Args& a);
CommandResult save_clipboard_image(Context& ctx, const Args& a);
CommandResult cleanup_temp_files(Context& ctx, const Args& a);

// preferences.cpp
Task<CommandResult> get_preferences(Context& ctx, Args a);
Task<CommandResult> save_preferences(Context& ctx, Args a);
Task<CommandResult> get_layouts(Context& ctx, Args a);
Task<CommandResult> save_layouts(Context& ctx, Args a);

// An AppError crosses the command boundary as its display text.
inline Err<std::string> boundary(const AppError& e) { return Err<std::string>{e.to_string()}; }

}  // namespace vorn::commands

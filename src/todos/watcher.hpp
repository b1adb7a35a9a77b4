#pragma once
// Keeps the interface's TODO list current while TODOS.md is edited outside the program:
// one polling task per watched workspace, announcing "todos-updated".
#include <chrono>
#include <memory>
#include <string>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "todos/state.hpp"

namespace vorn {

inline constexpr std::chrono::seconds kTodosWatchPeriod{2};

// Sends "todos-updated" with the workspace's cached list; nothing when it was never loaded.
void emit_todos_updated(Emitter& emitter, TodosState& state, const std::string& workspace);

// One check of the file; true when it announced a change.
Task<bool> todos_watch_tick(asio::thread_pool& pool, Emitter& emitter, TodosState& state, std::string workspace);

// Checks every period forever (the first check at once; missed checks run back to back).
Task<void> todos_watcher_task(asio::thread_pool& pool, Emitter& emitter, std::shared_ptr<TodosState> state,
                              std::string workspace);

// Starts the workspace's watcher unless one runs already; true when it was started.
bool ensure_todos_watcher(Runtime& runtime, Emitter& emitter, std::shared_ptr<TodosState> state,
                          const std::string& workspace);

}  // namespace vorn

#pragma once
// Noticing the first write through one worktree's links into the workspace, and telling
// the interface with "vorn:write-through-detected". Watchers live in one process-wide
// registry under keys the interface chooses.
#include <filesystem>
#include <string>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace vorn {

// Watches every tracked link of the worktree: a linked folder with all its subfolders, a
// linked file through its target (a write through the link changes the target, not the
// worktree's folder). Nothing is watched, and an earlier watcher of the key keeps running,
// when no link is tracked. The emitter must outlive the watcher.
Result<Unit, std::string> start_write_watcher(Emitter& emitter, const std::string& key,
                                              const std::filesystem::path& worktree);
void stop_write_watcher(const std::string& key);
// At shutdown, before the emitter goes.
void stop_all_write_watchers();

}  // namespace vorn

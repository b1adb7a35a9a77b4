#pragma once
// The scan for TODO, FIXME, HACK and XXX markers in a workspace's files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "todos/state.hpp"

namespace vorn {

inline constexpr std::size_t kInlineScanMaxFiles = 50000;
inline constexpr std::size_t kInlineScanMaxMatches = 500;
inline constexpr std::chrono::seconds kInlineCacheMaxAge{60};

struct InlineScanLimits {
    std::size_t max_files = kInlineScanMaxFiles;
    std::size_t max_matches = kInlineScanMaxMatches;
    std::size_t threads = 0;  // files searched at once; 0: one per core, at most 8
};

// Never fails: unreadable entries, links and files that are not UTF-8 throughout are left
// out. Files of any size are read piece by piece.
std::vector<InlineTodoItem> scan_inline_todos(const std::filesystem::path& root, const InlineScanLimits& limits = {});

InlineTodoItem cap_warning_item(std::string_view word, const InlineScanLimits& limits = {});

Json to_json(const InlineTodoItem& item);
Json to_json(const std::vector<InlineTodoItem>& items);

// The command's work: the cached scan while it is fresh, else a walk on the blocking pool.
Task<std::vector<InlineTodoItem>> list_inline_todos_cached(Runtime& runtime, TodosState& state, std::string workspace,
                                                           bool force);

}  // namespace vorn
